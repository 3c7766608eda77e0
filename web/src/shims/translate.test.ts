import { describe, expect, test } from 'vitest';
import ko from '@mail-dashboard/locales/ko/common.json';
import en from '@mail-dashboard/locales/en/common.json';
import { createTranslator } from './next-intl';
import { fillPlaceholders, translate, type Catalogue } from './translate';

const count = (node: Catalogue): number => Object.values(node).reduce<number>((n, v) => n + (typeof v === 'string' ? 1 : count(v)), 0);
const keys = (node: Catalogue, prefix = ''): string[] =>
  Object.entries(node).flatMap(([k, v]) => (typeof v === 'string' ? [`${prefix}${k}`] : keys(v, `${prefix}${k}.`)));

describe('translator', () => {
  test.each([
    ['a key inside a namespace', 'threads', 'messages_other', { count: 3 }, ko, '3개 메시지'],
    ['a missing key gives the key without its namespace', 'email_viewer', 'spam', undefined, en, 'spam'],
    ['a section instead of a text gives the key back', undefined, 'settings.tabs', undefined, ko, 'settings.tabs'],
    ['a path through a text gives the key back', 'login', 'title.more', undefined, ko, 'title.more'],
    ['a placeholder whose value is missing stays as written', 'threads', 'messages_other', { total: 3 }, ko, '{count}개 메시지'],
    ['double braces are filled', 'date', 'minutes_ago_plural', { count: 5 }, en, '5 minutes ago'],
    ['no plural choice is made', 'threads', 'messages_other', { count: 1 }, en, '1 messages'],
    ['inherited object properties are not texts', undefined, 'constructor', undefined, ko, 'constructor'],
  ])('%s', (_name, namespace, key, values, messages, expected) => {
    expect(createTranslator(messages as Catalogue, namespace)(key, values)).toBe(expected);
  });

  test('an empty text gives the key', () => {
    expect(translate({ a: { b: '' } }, 'a', 'b')).toBe('b');
  });

  test('both placeholder forms in one text; names are letters, digits and underscores', () => {
    expect(fillPlaceholders('{{a_1}} {b} {{c}} {d-e}', { a_1: 'x', b: 0, 'd-e': 'no' })).toBe('x 0 {{c}} {d-e}');
  });

  test('raw and rich look up the same way', () => {
    const t = createTranslator(ko as Catalogue, 'login');
    expect(t.raw('sign_in_pavo')).toBe('PAVO으로 로그인');
    expect(t.rich('sign_in_pavo')).toBe('PAVO으로 로그인');
  });
});

describe('catalogues', () => {
  const sections: [string, number, number][] = [
    ['login', 13, 13],
    ['sidebar', 22, 22],
    ['email_list', 9, 9],
    ['email_viewer', 58, 56],
    ['email_composer', 32, 32],
    ['common', 16, 16],
    ['notifications', 15, 15],
    ['date', 13, 13],
    ['language', 3, 3],
    ['settings', 131, 130],
    ['context_menu', 14, 13],
    ['shortcuts', 25, 24],
    ['threads', 11, 11],
    ['footer', 4, 4],
    ['errors', 15, 15],
  ];

  test.each(sections)('section %s holds %i Korean and %i English texts', (section, koCount, enCount) => {
    expect(count((ko as Catalogue)[section] as Catalogue)).toBe(koCount);
    expect(count((en as Catalogue)[section] as Catalogue)).toBe(enCount);
  });

  test('the same sections in both, and only the Korean-only keys differ', () => {
    expect(Object.keys(ko)).toEqual(sections.map((s) => s[0]));
    expect(Object.keys(en)).toEqual(sections.map((s) => s[0]));
    const enKeys = new Set(keys(en as Catalogue));
    expect(keys(ko as Catalogue).filter((k) => !enKeys.has(k))).toEqual([
      'email_viewer.spam',
      'email_viewer.unsubscribe',
      'settings.language_region.language.french',
      'context_menu.spam',
      'shortcuts.actions.spam',
    ]);
    const koKeys = new Set(keys(ko as Catalogue));
    expect(keys(en as Catalogue).filter((k) => !koKeys.has(k))).toEqual([]);
  });

  test.each([
    ['email_viewer.spam', '스팸으로 표시'],
    ['email_viewer.unsubscribe', '수신거부'],
    ['settings.language_region.language.french', 'Français'],
    ['context_menu.spam', '스팸으로 표시'],
    ['shortcuts.actions.spam', '스팸으로 표시'],
  ])('the Korean-only %s reads %s', (key, text) => {
    expect(translate(ko as Catalogue, undefined, key)).toBe(text);
  });

  test('no text is empty', () => {
    for (const catalogue of [ko, en]) {
      const texts = keys(catalogue as Catalogue).map((k) => translate(catalogue as Catalogue, undefined, k));
      expect(texts.filter((t) => t.trim() === '')).toEqual([]);
    }
  });

  test.each([
    ['login.title', '웹메일', 'Webmail'],
    ['login.sign_in_pavo', 'PAVO으로 로그인', 'Sign in with PAVO'],
    ['login.workspace', 'JMAP · MCP 메일 작업 공간', 'JMAP & MCP Enabled Workspace'],
    ['email_list.to_recipients', '받는 사람 {{count}}명', 'To {{count}} recipients'],
    ['email_list.and_others', '외 {{count}}명', 'and {{count}} others'],
    ['email_composer.saved_at', '저장됨', 'Saved at'],
    ['email_composer.quote.reply_header', '{{date}}에 {{sender}}님이 작성:', 'On {{date}}, {{sender}} wrote:'],
    ['email_composer.quote.forward_header', '---------- 전달된 메시지 ----------', '---------- Forwarded message ----------'],
    ['email_composer.quote.from', '보낸 사람: {{sender}}', 'From: {{sender}}'],
    ['email_composer.quote.date', '날짜: {{date}}', 'Date: {{date}}'],
    ['email_composer.quote.subject', '제목: {{subject}}', 'Subject: {{subject}}'],
    ['email_composer.quote.to', '받는 사람: {{recipients}}', 'To: {{recipients}}'],
    ['email_composer.discard_draft_confirm', '저장되지 않은 변경사항이 있습니다. 삭제하시겠습니까?', 'You have unsaved changes. Do you want to discard this draft?'],
    ['notifications.new_email_from', '보낸 사람: {sender}', 'From {sender}'],
    ['date.minutes_ago', '{{count}}분 전', '{{count}} minute ago'],
    ['date.minutes_ago_plural', '{{count}}분 전', '{{count}} minutes ago'],
    ['date.hours_ago', '{{count}}시간 전', '{{count}} hour ago'],
    ['date.hours_ago_plural', '{{count}}시간 전', '{{count}} hours ago'],
    ['date.days_ago', '{{count}}일 전', '{{count}} day ago'],
    ['date.days_ago_plural', '{{count}}일 전', '{{count}} days ago'],
    ['settings.reset_confirm', '모든 설정을 기본값으로 초기화하시겠습니까?', 'Are you sure you want to reset all settings to defaults?'],
    ['settings.advanced.reset_settings.description', '모든 설정을 기본값으로 초기화하시겠습니까?', 'Restore all settings to default values'],
    ['settings.account.email.value', '{{email}}', '{{email}}'],
    ['settings.account.server.value', '{{server}}', '{{server}}'],
    ['settings.account.storage.used', '{{total}} 중 {{used}} 사용', '{{used}} of {{total}} used'],
    ['settings.account.storage.percentage', '{{percent}}% 사용됨', '{{percent}}% used'],
    ['settings.account.last_sync.value', '{{time}}', '{{time}}'],
    ['context_menu.items_selected', '{{count}}개 선택됨', '{{count}} emails selected'],
    ['shortcuts.tip', '? 키를 누르면 언제든지 이 도움말을 볼 수 있습니다', 'Press ? anytime to show this help'],
    ['threads.messages_one', '{count}개 메시지', '{count} message'],
    ['threads.messages_other', '{count}개 메시지', '{count} messages'],
    ['language.korean', '한국어', '한국어'],
    ['language.english', 'English', 'English'],
    ['errors.go_home', '홈으로 가기', 'Go to inbox'],
  ])('%s reads as given', (key, koText, enText) => {
    expect(translate(ko as Catalogue, undefined, key)).toBe(koText);
    expect(translate(en as Catalogue, undefined, key)).toBe(enText);
  });
});
