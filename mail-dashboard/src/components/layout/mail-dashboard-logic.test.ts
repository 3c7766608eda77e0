import { describe, expect, it } from 'vitest';
import { emailRecord, mailboxRecord } from '../../testing/records';
import { colorTagKeywords, currentUser, documentTitle, fallbackFolder, nextEmailIndex, previousEmailIndex, type TitleInput } from './mail-dashboard-logic';

const TEXTS: Record<string, string> = {
  'email_composer.new_message': '새 메시지',
  'email_composer.reply': '답장',
  'email_composer.reply_all': '전체 답장',
  'email_composer.forward': '전달',
  'email_viewer.no_subject': '(제목 없음)',
};
const t = (key: string) => TEXTS[key] ?? key;

describe('window title', () => {
  const inbox = mailboxRecord('INBOX', '받은편지함', { unreadEmails: 3 });
  const sent = mailboxRecord('Sent', '보낸편지함');
  const base: TitleInput = { composerOpen: false, composerMode: 'compose', selectedEmail: null, selectedMailbox: '', mailboxes: [inbox, sent], t };

  it.each<[string, Partial<TitleInput>, string]>([
    ['nothing selected', {}, 'PAVO Mail'],
    ['inbox with 3 unread', { selectedMailbox: 'INBOX' }, '받은편지함 (3) - Webmail'],
    ['mailbox with none unread', { selectedMailbox: 'Sent' }, '보낸편지함 - Webmail'],
    ['selected id not in the list', { selectedMailbox: 'Gone' }, 'PAVO Mail'],
    ['shown message', { selectedMailbox: 'INBOX', selectedEmail: { subject: 'Quarterly report' } }, 'Quarterly report - Webmail'],
    ['shown message without subject', { selectedEmail: { subject: '' } }, '(제목 없음) - Webmail'],
    ['composer open over a message', { composerOpen: true, composerMode: 'compose', selectedEmail: { subject: 'x' } }, '새 메시지 - Webmail'],
    ['reply', { composerOpen: true, composerMode: 'reply' }, '답장 - Webmail'],
    ['reply all', { composerOpen: true, composerMode: 'replyAll' }, '전체 답장 - Webmail'],
    ['forward', { composerOpen: true, composerMode: 'forward' }, '전달 - Webmail'],
  ])('%s', (_name, change, expected) => {
    expect(documentTitle({ ...base, ...change })).toBe(expected);
  });
});

describe('next and previous positions', () => {
  const list = ['a', 'b', 'c'].map((id) => emailRecord(id));
  it.each<[string | null, number | null, number | null]>([
    // shown id, next, previous
    [null, 0, 2], // "j" opens the first, "k" the last
    ['a', 1, 0],
    ['b', 2, 0],
    ['c', 2, 1],
    ['elsewhere', 0, 0], // shown but not in the list counts as position -1
  ])('shown %s → next %s, previous %s', (shown, next, previous) => {
    expect(nextEmailIndex(list, shown)).toBe(next);
    expect(previousEmailIndex(list, shown)).toBe(previous);
  });

  it('does nothing on an empty list', () => {
    expect(nextEmailIndex([], null)).toBeNull();
    expect(previousEmailIndex([], 'a')).toBeNull();
  });
});

describe('archive and spam fall-back folder', () => {
  const inbox = mailboxRecord('INBOX', '받은편지함', { role: 'inbox' });
  it.each<[string, ReturnType<typeof mailboxRecord>[], 'archive' | 'spam', string | null]>([
    ['archive by role', [inbox, mailboxRecord('A', 'Old', { role: 'archive' })], 'archive', 'A'],
    ['archive by Korean name', [inbox, mailboxRecord('B', '전체보관함')], 'archive', 'B'],
    ['archive by "All Mail" in any case', [inbox, mailboxRecord('C', '[Gmail]/All Mail')], 'archive', 'C'],
    ['the first match wins', [mailboxRecord('D', 'Archive 2020'), mailboxRecord('E', 'X', { role: 'archive' })], 'archive', 'D'],
    ['no archive folder', [inbox], 'archive', null],
    ['spam by role junk', [inbox, mailboxRecord('J', 'Bulk', { role: 'junk' })], 'spam', 'J'],
    ['spam by Korean name', [inbox, mailboxRecord('K', '스팸메일함')], 'spam', 'K'],
    ['spam by "Junk E-mail"', [inbox, mailboxRecord('L', 'Junk E-mail')], 'spam', 'L'],
    ['a spam role other than junk does not count', [inbox, mailboxRecord('M', 'Bulk', { role: 'spam' })], 'spam', null],
  ])('%s', (_name, boxes, kind, expected) => {
    expect(fallbackFolder(boxes, kind)?.id ?? null).toBe(expected);
  });
});

describe('colour tag keyword map', () => {
  it.each<[Record<string, boolean> | undefined, string | null, Record<string, boolean>]>([
    [{ $seen: true }, 'red', { $seen: true, '$color:red': true }],
    [{ $seen: true, '$color:red': true }, 'blue', { $seen: true, '$color:red': false, '$color:blue': true }],
    [{ '$color:red': true, '$color:green': false, $flagged: true }, null, { '$color:red': false, '$color:green': false, $flagged: true }],
    [{ '$color:red': true }, 'red', { '$color:red': true }],
    [undefined, 'purple', { '$color:purple': true }],
  ])('%j with %s', (keywords, color, expected) => {
    const before = keywords ? { ...keywords } : undefined;
    expect(colorTagKeywords(keywords, color)).toEqual(expected);
    expect(keywords).toEqual(before);
  });
});

it('takes the current user from the account address', () => {
  expect(currentUser('minji.kim@pavo.kr')).toEqual({ email: 'minji.kim@pavo.kr', name: 'minji.kim' });
  expect(currentUser(null)).toEqual({ email: '', name: '' });
});
