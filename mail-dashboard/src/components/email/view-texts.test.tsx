// The reading views in the Korean and in the English interface. Their fixed texts read the same
// in both, byte for byte; only the texts they look up in the catalogues change with the language.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { EmailListItem } from '@mail-ui/EmailListItem';
import { NextIntlClientProvider, catalogues } from '../../../../web/src/shims/next-intl';
import type { Locale } from '../../../../web/src/shims/next-navigation';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useSettingsStore } from '../../stores/settings-store';
import { useUIStore } from '../../stores/ui-store';
import type { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import type { Email } from '../../lib/local-http-mail-map';
import type { ViewedEmail } from '../../lib/mail-renderer/record';
import { groupIntoThreads } from '../../lib/thread-utils';
import { emailRecord } from '../../testing/records';
import { EmailList } from './email-list';
import { EmailViewer } from './email-viewer';
import { ThreadConversationView } from './thread-conversation-view';

const initialEmailState = useEmailStore.getState();

const mail = (id: string, extra: Partial<Email> = {}) =>
  emailRecord(id, { subject: `Subject ${id}`, from: [{ name: `Sender ${id}`, email: `${id}@x.test` }], keywords: { $seen: true }, ...extra });

// A thread of two (the later one without subject, sender name or preview) and one single message.
const listMails = [
  mail('a1', { threadId: 'T', receivedAt: '2026-01-02T00:00:00Z' }),
  mail('a2', { threadId: 'T', receivedAt: '2026-01-03T00:00:00Z', subject: '', from: [{ email: '' }], preview: '' }),
  mail('b1', { threadId: 'B', receivedAt: '2026-01-01T00:00:00Z' }),
];

const viewed: ViewedEmail = {
  ...emailRecord('v1'),
  subject: 'Quarterly numbers',
  from: [{ name: 'Alice Park', email: 'alice@x.test' }],
  to: [{ name: 'Bob', email: 'bob@x.test' }, { email: 'carol@x.test' }, { name: 'Dan', email: 'dan@x.test' }],
  cc: [{ name: 'Eve', email: 'eve@x.test' }],
  replyTo: [{ name: 'Rae', email: 'rae@x.test' }],
  messageId: '<id@x.test>',
  references: ['<r1@x.test>', '<r2@x.test>'],
  sentAt: '2026-01-01T00:00:00Z',
  receivedAt: '2026-01-01T00:01:30Z',
  keywords: { $important: true, '$color:red': true },
  listUnsubscribe: '<https://x.test/u>',
  hasAttachment: true,
  attachments: [{ name: '', type: 'text/plain', size: 2048, blobId: 'b1' }],
  bodyValues: { html: { value: '<table><tr><td><img src="https://img.test/a.png"></td></tr></table>' } },
};

type Scene = 'list' | 'list-loading-more' | 'list-empty' | 'row' | 'viewer' | 'viewer-empty' | 'viewer-loading' | 'viewer-no-body' | 'conversation';

function scene(which: Scene): ReactElement {
  switch (which) {
    case 'list':
      return <EmailList emails={listMails} onEmailSelect={vi.fn()} onArchive={vi.fn()} onSpam={vi.fn()} onCleanup={vi.fn()} />;
    case 'list-loading-more':
      return <EmailList emails={listMails} onEmailSelect={vi.fn()} />;
    case 'list-empty':
      return <EmailList emails={[]} onEmailSelect={vi.fn()} />;
    case 'row':
      return <EmailListItem email={{ id: 'r', from: [], subject: '', receivedAt: '2026-01-01T00:00:00Z', isUnread: false, isStarred: false, hasAttachment: false }} />;
    case 'viewer':
      return <EmailViewer email={viewed} onQuickReply={vi.fn()} onReply={vi.fn()} />;
    case 'viewer-empty':
      return <EmailViewer email={null} />;
    case 'viewer-loading':
      return <EmailViewer email={viewed} isLoading />;
    case 'viewer-no-body':
      return <EmailViewer email={{ ...emailRecord('v2'), preview: '' }} />;
    case 'conversation': {
      const emails = [mail('c1', { threadId: 'C', from: [], keywords: {}, attachments: [{ partId: '2', name: '', type: 'text/plain', size: 5, blobId: 'x', disposition: 'attachment' }] })];
      return <ThreadConversationView thread={groupIntoThreads(emails)[0]} emails={emails} onBack={vi.fn()} />;
    }
  }
}

function prepare(which: Scene) {
  useEmailStore.setState(initialEmailState, true);
  useEmailStore.setState({ totalEmails: 0, hasMoreEmails: false });
  if (which === 'list') {
    useEmailStore.setState({ selectedEmailIds: new Set(['a1', 'a2', 'b1']), expandedThreadIds: new Set(['T']), isLoadingThread: 'T' });
  }
  if (which === 'list-loading-more') useEmailStore.setState({ hasMoreEmails: true, isLoadingMore: true, expandedThreadIds: new Set(['T']) });
}

const el = (root: HTMLElement, selector: string): HTMLElement => {
  const found = root.querySelector<HTMLElement>(selector);
  if (!found) throw new Error(`nothing matches ${selector}`);
  return found;
};
/** The element's own text, without that of its child elements. */
const own = (node: HTMLElement) => Array.from(node.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');
const text = (selector: string) => (root: HTMLElement) => el(root, selector).textContent ?? '';
const title = (selector: string) => (root: HTMLElement) => el(root, selector).getAttribute('title') ?? '';
const label = (selector: string) => (root: HTMLElement) => el(root, selector).getAttribute('aria-label') ?? '';
const titles = (selector: string) => (root: HTMLElement) => Array.from(root.querySelectorAll<HTMLElement>(selector)).map((b) => b.title).join('|');
const lineStarting = (selector: string, start: string) => (root: HTMLElement) =>
  Array.from(root.querySelectorAll<HTMLElement>(selector)).find((n) => (n.textContent ?? '').startsWith(start))?.textContent ?? `(no line starting ${start})`;
const batchBar = '[role="toolbar"]:not([aria-label="필터"])';
const details = 'section[aria-label]';

type Row = [what: string, scene: Scene, read: (root: HTMLElement) => string, ko: string, en?: string];

// Fixed texts: the same in both interfaces. A fifth column gives the English of a catalogue text.
const rows: Row[] = [
  // message list
  ['batch bar count', 'list', (r) => own(el(r, `${batchBar} span`)), '3통 선택'],
  ['batch bar tooltips', 'list', titles(`${batchBar} button`), '읽음|안 읽음|보관|스팸|삭제|선택 해제'],
  ['batch bar cancel', 'list', (r) => Array.from(el(r, batchBar).querySelectorAll('button')).at(-1)?.textContent ?? '', '취소'],
  ['select-all toggle, all selected', 'list', title('h2 ~ button, button:has(+ h2)'), '전체 해제'],
  ['select-all toggle, none selected', 'list-loading-more', title('button:has(+ h2)'), '전체 선택'],
  ['heading', 'list', text('h2'), '2 대화'],
  ['heading with more to load', 'list-loading-more', text('h2'), '2+ 대화'],
  ['heading without threads', 'list-empty', text('h2'), '대화 없음'],
  ['clean-up chip', 'list', (r) => own(el(r, '[aria-label="필터"] button[title]')), '정리'],
  ['clean-up tooltip', 'list', title('[aria-label="필터"] button[title]'), '광고·뉴스레터를 보관함으로 보냅니다'],
  ['filter chips', 'list', (r) => Array.from(r.querySelectorAll('[aria-label="필터"] button[aria-pressed]')).map((b) => b.textContent).join('|'), '전체|안 읽음|별표|첨부'],
  ['end marker', 'list', text('[data-list-end]'), '더 이상 메일이 없습니다'],
  ['end marker while loading more', 'list-loading-more', text('[data-list-end]'), '더 불러오는 중...'],
  ['empty mailbox', 'list-empty', (r) => Array.from(r.querySelectorAll('p')).map((p) => p.textContent).join('|'), '이 메일함에 메일이 없습니다|새 메일이 여기 나타납니다'],
  ['thread row without subject', 'list', (r) => el(r, '[data-thread-id="T"] [data-row-subject]').textContent ?? '', '(no subject)'],
  ['expanded thread loading', 'list', (r) => el(r, '[data-thread-id="T"] .ml-4').textContent ?? '', 'Loading conversation...'],
  ['row without subject', 'row', text('[data-row-subject]'), '(제목 없음)'],
  ['row without sender', 'row', text('.min-w-0 span'), 'Unknown'],
  ['thread message without sender', 'list-loading-more', (r) => lineStarting('[data-thread-id="T"] .ml-4 span', 'Unknown')(r), 'Unknown'],
  ['thread message without preview', 'list-loading-more', (r) => lineStarting('[data-thread-id="T"] .ml-4 span', 'No preview')(r), 'No preview'],
  // message viewer
  ['no message heading', 'viewer-empty', text('h2'), '메일을 선택하세요'],
  ['no message line', 'viewer-empty', text('h2 + p'), '왼쪽 목록에서 대화를 고르면 여기에 본문이 열립니다'],
  ['loading overlay', 'viewer-loading', text('[role="status"]'), 'Loading email...'],
  ['loading in the header', 'viewer-loading', (r) => lineStarting('header span', '불러오는')(r), '불러오는 중...'],
  ['important badge', 'viewer', (r) => lineStarting('header span', '중')(r), '중요'],
  ['more reply options', 'viewer', (r) => el(r, '[aria-haspopup="menu"]').title, 'More reply options'],
  ['set color', 'viewer', (r) => el(r, '[aria-haspopup="true"]').title, 'Set color'],
  ['remove color', 'viewer', (r) => el(r, '[role="group"] > button:last-child').textContent ?? '', 'Remove color'],
  ['more actions', 'viewer', (r) => Array.from(r.querySelectorAll<HTMLElement>('[aria-haspopup="menu"]')).at(-1)?.title ?? '', 'More actions'],
  ['more recipients', 'viewer', (r) => lineStarting('button', '+')(r), '+1 more'],
  ['CC line', 'viewer', (r) => lineStarting('div', 'CC:')(r), 'CC: Eve'],
  ['To line', 'viewer', (r) => own(el(r, 'header + div .break-words + div')), '받는 사람: Bob, carol@x.test', 'To: Bob, carol@x.test'],
  ['unsubscribe', 'viewer', text('a[target="_blank"]'), '수신거부'],
  ['details toggle', 'viewer', text('button[aria-expanded]'), '세부정보 보기'],
  ['show images', 'viewer', text('[role="status"]'), '이미지 표시'],
  ['attachment without name', 'viewer', (r) => lineStarting('button span', 'Unnamed')(r), 'Unnamed'],
  ['attachment tooltip', 'viewer', title('button[title^="Download"]'), 'Download Unnamed (2 KB)'],
  ['quick reply placeholder', 'viewer', (r) => el(r, 'textarea').getAttribute('placeholder') ?? '', 'Write a quick reply...'],
  ['quick reply avatar', 'viewer', (r) => el(r, 'textarea').closest('.rounded-lg')?.querySelector('[aria-label]')?.getAttribute('aria-label') ?? '', 'You'],
  ['spam tooltip (Korean catalogue only)', 'viewer', (r) => el(r, '[role="toolbar"] button:has(.lucide-shield-alert)').title, '스팸으로 표시', 'spam'],
  ['reply tooltip', 'viewer', (r) => el(r, '[role="toolbar"] button').title, '답장', 'Reply'],
  ['no content', 'viewer-no-body', (r) => lineStarting('p', 'No')(r), 'No content available'],
  // conversation view
  ['back button', 'conversation', label('header button'), 'Go back'],
  ['card without sender', 'conversation', (r) => lineStarting('article span', 'Unknown')(r), 'Unknown'],
  ['attachment without name in a card', 'conversation', (r) => lineStarting('article button span', 'Attachment')(r), 'Attachment'],
  ['message count', 'conversation', text('header p'), '1개 메시지', '1 messages'],
];

// Texts that need a step first: the details block, the quick-reply bar and the delete question.
type Step = [what: string, act: (root: HTMLElement) => string, ko: string, en?: string];
const steps: Step[] = [
  [
    'technical details',
    (r) => {
      fireEvent.click(el(r, 'button[aria-expanded]'));
      const block = el(r, details);
      return [block.getAttribute('aria-label'), ...Array.from(block.children).map((c) => own(c as HTMLElement) || c.textContent)].join('|');
    },
    'Technical Details|Technical Details|Message-ID: |Reply-To:|Delivery time: 1 minute|Part of conversation: 2 previous messages in this thread',
  ],
  ['details toggle when open', (r) => (fireEvent.click(el(r, 'button[aria-expanded]')), el(r, 'button[aria-expanded]').textContent ?? ''), '세부정보 숨기기'],
  [
    'quick reply bar',
    (r) => {
      const box = el(r, 'textarea');
      fireEvent.focus(box);
      fireEvent.change(box, { target: { value: 'On my way' } });
      const bar = box.nextElementSibling as HTMLElement;
      return [...Array.from(bar.querySelectorAll('span')).map((s) => s.textContent).filter(Boolean), ...Array.from(bar.querySelectorAll('button')).map((b) => b.textContent)].join('|');
    },
    '9 characters|Cancel|More options|Send',
  ],
];

beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 800 });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 400 });
});
beforeEach(() => {
  useAuthStore.setState({ client: {} as LocalHttpMailBackend, isAuthenticated: true });
  useUIStore.setState({ isMobile: false });
  useSettingsStore.setState({ externalContentPolicy: 'ask', showPreview: true, markAsReadDelay: -1 });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const show = (locale: Locale, which: Scene) => {
  prepare(which);
  return render(<NextIntlClientProvider locale={locale} messages={catalogues[locale]}>{scene(which)}</NextIntlClientProvider>).container;
};

describe.each<Locale>(['ko', 'en'])('the reading views in the %s interface', (locale) => {
  it.each(rows)('%s', (_what, which, read, ko, en) => {
    expect(read(show(locale, which))).toBe(locale === 'en' && en !== undefined ? en : ko);
  });

  it.each(steps)('%s', (_what, act, ko, en) => {
    expect(act(show(locale, 'viewer'))).toBe(locale === 'en' && en !== undefined ? en : ko);
  });

  it('asks before deleting the selection', () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const root = show(locale, 'list');
    fireEvent.click(Array.from(el(root, batchBar).querySelectorAll('button')).find((b) => b.title === '삭제')!);
    expect(confirm).toHaveBeenCalledExactlyOnceWith('선택한 3통을 삭제할까요?');
  });

  it('the quick reply reads "Sending..." while it sends', async () => {
    prepare('viewer');
    const { container } = render(
      <NextIntlClientProvider locale={locale} messages={catalogues[locale]}>
        <EmailViewer email={viewed} onQuickReply={() => new Promise<void>(() => {})} />
      </NextIntlClientProvider>,
    );
    const box = el(container, 'textarea');
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: 'On my way' } });
    const send = Array.from((box.nextElementSibling as HTMLElement).querySelectorAll('button')).at(-1)!;
    await act(async () => {
      fireEvent.click(send);
    });
    expect(send.textContent).toBe('Sending...');
  });

  it('the "이미지 표시" bar holds only its button', () => {
    const bar = el(show(locale, 'viewer'), '[role="status"]');
    expect(Array.from(bar.childNodes).map((n) => (n as HTMLElement).tagName)).toEqual(['BUTTON']);
  });
});
