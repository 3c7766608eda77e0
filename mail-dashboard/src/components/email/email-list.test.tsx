import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { EmailList, type EmailListProps } from './email-list';
import { listHeading } from './email-list-logic';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useUIStore } from '../../stores/ui-store';
import type { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import type { Email } from '../../lib/local-http-mail-map';
import { emailRecord, mailboxRecord } from '../../testing/records';

const client = {} as LocalHttpMailBackend;
const initial = useEmailStore.getState();

beforeAll(() => {
  // The virtual list measures its scroll box; give it a window-sized one.
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 800 });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 400 });
});

beforeEach(() => {
  useEmailStore.setState(initial, true);
  useAuthStore.setState({ client, isAuthenticated: true });
  useUIStore.setState({ isMobile: false });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const mail = (id: string, extra: Partial<Email> = {}) =>
  emailRecord(id, { subject: `Subject ${id}`, from: [{ name: `Sender ${id}`, email: `${id}@x.test` }], receivedAt: `2026-01-${String(10 + Number(id.replace(/\D/g, '') || 0) % 20).padStart(2, '0')}T00:00:00Z`, ...extra });

function renderList(props: Partial<EmailListProps> = {}) {
  const onEmailSelect = vi.fn();
  const utils = render(<EmailList emails={[]} onEmailSelect={onEmailSelect} {...props} />);
  return { ...utils, onEmailSelect };
}

describe('the heading', () => {
  it.each([
    [{ isLoading: true, threadCount: 3, totalEmails: 9, hasMoreEmails: true }, '불러오는 중...'],
    [{ isLoading: false, threadCount: 40, totalEmails: 120, hasMoreEmails: true }, '40 / 120 대화'],
    [{ isLoading: false, threadCount: 40, totalEmails: 40, hasMoreEmails: true }, '40+ 대화'],
    [{ isLoading: false, threadCount: 40, totalEmails: 0, hasMoreEmails: false }, '40 대화'],
    [{ isLoading: false, threadCount: 0, totalEmails: 120, hasMoreEmails: false }, '대화 없음'],
    [{ isLoading: false, threadCount: 1, totalEmails: 1, hasMoreEmails: false }, '1 대화'],
  ])('%o reads %s', (input, text) => {
    expect(listHeading(input)).toBe(text);
    const emails = Array.from({ length: input.threadCount }, (_, i) => mail(`m${i}`));
    useEmailStore.setState({ totalEmails: input.totalEmails, hasMoreEmails: input.hasMoreEmails });
    renderList({ emails, isLoading: input.isLoading });
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(text);
  });
});

describe('filters', () => {
  const emails = [
    mail('m1', { keywords: { $seen: true } }),
    mail('m2', { keywords: {} }),
    mail('m3', { keywords: { $seen: true, $flagged: true } }),
    mail('m4', { keywords: { $seen: true }, hasAttachment: true }),
  ];
  it.each([
    ['전체', ['Subject m1', 'Subject m2', 'Subject m3', 'Subject m4']],
    ['안 읽음', ['Subject m2']],
    ['별표', ['Subject m3']],
    ['첨부', ['Subject m4']],
  ])('%s keeps its messages', (chip, subjects) => {
    renderList({ emails });
    fireEvent.click(within(screen.getByRole('toolbar', { name: '필터' })).getByRole('button', { name: chip }));
    const shown = screen.getAllByRole('option').map((row) => subjects.find((s) => row.textContent?.includes(s))).filter(Boolean);
    expect(shown.sort()).toEqual([...subjects].sort());
    expect(screen.getAllByRole('option')).toHaveLength(subjects.length);
  });

  it('a list that failed to load says so with a retry, never that the mailbox is empty', () => {
    useEmailStore.setState({ listError: 'missing or wrong X-Mail-Gui-Session' });
    const onRetry = vi.fn();
    renderList({ emails: [], onRetry });
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('메일을 불러오지 못했습니다');
    expect(alert).toHaveTextContent('missing or wrong X-Mail-Gui-Session');
    expect(screen.queryByText('이 메일함에 메일이 없습니다')).toBeNull();
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('오류');
    fireEvent.click(within(alert).getByRole('button', { name: '다시 시도' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });

  it('a filter that leaves nothing shows only the end marker', () => {
    useEmailStore.setState({ hasMoreEmails: false });
    renderList({ emails: [mail('m1', { keywords: { $seen: true } })] });
    fireEvent.click(within(screen.getByRole('toolbar', { name: '필터' })).getByRole('button', { name: '안 읽음' }));
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    expect(screen.getByText('더 이상 메일이 없습니다')).toBeInTheDocument();
    expect(screen.queryByText('이 메일함에 메일이 없습니다')).toBeNull();
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('대화 없음');
  });

  it('select-all takes every loaded message, also those a filter hides', () => {
    const emails = [mail('m1', { keywords: { $seen: true } }), mail('m2')];
    useEmailStore.setState({ emails });
    renderList({ emails });
    fireEvent.click(within(screen.getByRole('toolbar', { name: '필터' })).getByRole('button', { name: '안 읽음' }));
    fireEvent.click(screen.getByRole('button', { name: '전체 선택' }));
    expect([...useEmailStore.getState().selectedEmailIds].sort()).toEqual(['m1', 'm2']);
    expect(screen.getByRole('button', { name: '전체 해제' })).toBeInTheDocument();
  });
});

describe('batch actions', () => {
  const emails = [mail('m1'), mail('m2'), mail('m3')];

  it('clears the busy state 500 ms after a failed mark-as-read', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const batchMarkAsRead = vi.fn().mockRejectedValue(new Error('daemon down'));
    useEmailStore.setState({ selectedEmailIds: new Set(['m1', 'm2']), batchMarkAsRead });
    renderList({ emails });
    const read = screen.getByRole('button', { name: '읽음' });
    await act(async () => {
      fireEvent.click(read);
    });
    expect(batchMarkAsRead).toHaveBeenCalledWith(client, true);
    expect(screen.getByRole('button', { name: '읽음' })).toBeDisabled();
    await act(async () => {
      vi.advanceTimersByTime(500);
    });
    expect(screen.getByRole('button', { name: '읽음' })).toBeEnabled();
  });

  it('the bar closes with its animation when the selection empties, keeping its count until the end', () => {
    useEmailStore.setState({ selectedEmailIds: new Set(['m1', 'm2']) });
    renderList({ emails });
    const bar = document.querySelector<HTMLElement>('[data-batch-bar]')!;
    expect(bar).toHaveAttribute('data-batch-bar', 'open');
    act(() => useEmailStore.getState().clearSelection());
    // Folding away: hidden from the accessibility tree and out of reach, its content still drawn.
    expect(bar).toHaveAttribute('data-batch-bar', 'closed');
    expect(bar).toHaveClass('max-h-0', 'opacity-0', 'duration-300');
    expect(bar).toHaveAttribute('inert');
    expect(screen.queryByRole('toolbar', { name: '2통 선택' })).toBeNull();
    expect(bar.textContent).toContain('2통 선택');
    fireEvent.transitionEnd(bar);
    expect(bar.textContent).toBe('');
    act(() => useEmailStore.setState({ selectedEmailIds: new Set(['m3']) }));
    expect(screen.getByRole('toolbar', { name: '1통 선택' })).toBeInTheDocument();
  });

  it.each([
    ['읽음', 'other', 'batchMarkAsRead'],
    ['삭제', 'delete', 'batchDeleteEmails'],
  ])('"%s" that the daemon refuses is told with the store\'s words', async (label, kind, call) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const work = vi.fn(async () => Promise.reject(new Error('no message m1 in INBOX')));
    useAuthStore.setState({ client: { [call]: work } as unknown as LocalHttpMailBackend });
    useEmailStore.setState({ emails, selectedEmailIds: new Set(['m1', 'm2']), error: 'an older failure' });
    const onBatchFailure = vi.fn();
    renderList({ emails, onBatchFailure });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: label })));
    expect(work).toHaveBeenCalledTimes(1);
    expect(onBatchFailure.mock.calls).toEqual([[{ kind, detail: 'no message m1 in INBOX' }]]);
  });

  // Other work of the screen whose failure the store records while the batch waits for the daemon.
  const failing = (message: string) => vi.fn(async () => Promise.reject(new Error(message)));
  const unrelated: [string, () => Promise<unknown>][] = [
    ['the next page failed to load', () => (useEmailStore.setState({ hasMoreEmails: true }), useEmailStore.getState().loadMoreEmails({ getEmails: failing('next page refused') } as never))],
    ['another message could not be marked read', () => useEmailStore.getState().markAsRead({ markAsRead: failing('no message m3 in INBOX') } as never, 'm3', true).catch(() => undefined)],
    ['a send failed', () => useEmailStore.getState().sendEmail({ sendEmail: failing('smtp refused') } as never, ['x@y.kr'], 's', 'b').catch(() => undefined)],
  ];
  it.each(['읽음', '삭제'].flatMap((label) => unrelated.map(([name, other]) => [label, name, other] as const)))(
    '"%s" that goes through tells nothing when %s meanwhile',
    async (label, _name, other) => {
      vi.spyOn(window, 'confirm').mockReturnValue(true);
      vi.spyOn(console, 'error').mockImplementation(() => undefined);
      let done!: () => void;
      const answered = new Promise<void>((resolve) => (done = resolve));
      useAuthStore.setState({ client: { batchMarkAsRead: () => answered, batchDeleteEmails: () => answered, getAllMailboxes: async () => [] } as unknown as LocalHttpMailBackend });
      useEmailStore.setState({ emails, selectedEmailIds: new Set(['m1', 'm2']) });
      const onBatchFailure = vi.fn();
      renderList({ emails, onBatchFailure });
      await act(async () => fireEvent.click(screen.getByRole('button', { name: label })));
      await act(async () => void (await other()));
      expect(useEmailStore.getState().error).not.toBeNull();
      await act(async () => done());
      expect(useEmailStore.getState().selectedEmailIds.size).toBe(0);
      expect(onBatchFailure).not.toHaveBeenCalled();
    },
  );

  it('a batch that goes through tells nothing, also after an older failure', async () => {
    const batchMarkAsRead = vi.fn(async () => null);
    useEmailStore.setState({ selectedEmailIds: new Set(['m1']), error: 'an older failure', batchMarkAsRead });
    const onBatchFailure = vi.fn();
    renderList({ emails, onBatchFailure });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '읽음' })));
    expect(batchMarkAsRead).toHaveBeenCalledTimes(1);
    expect(onBatchFailure).not.toHaveBeenCalled();
  });

  it('deletes nothing when the confirmation is declined', () => {
    const batchDelete = vi.fn();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    useEmailStore.setState({ selectedEmailIds: new Set(['m1', 'm2', 'm3']), batchDelete });
    renderList({ emails });
    fireEvent.click(screen.getByRole('button', { name: '삭제' }));
    expect(confirm).toHaveBeenCalledWith('선택한 3통을 삭제할까요?');
    expect(batchDelete).not.toHaveBeenCalled();
  });

  it.each(['보관', '스팸'])('%s runs for each selected message in order and reloads the mailbox once', async (label) => {
    const fetchEmails = vi.fn().mockResolvedValue(undefined);
    const action = vi.fn().mockResolvedValue(undefined);
    useEmailStore.setState({ selectedEmailIds: new Set(['m3', 'm1', 'gone']), selectedMailbox: 'INBOX', fetchEmails });
    renderList({ emails, onArchive: label === '보관' ? action : undefined, onSpam: label === '스팸' ? action : undefined });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: label }));
    });
    expect(action.mock.calls.map(([e, options]) => [e.id, options])).toEqual([
      ['m3', { reload: false }],
      ['m1', { reload: false }],
    ]);
    expect(fetchEmails).toHaveBeenCalledTimes(1);
    expect(fetchEmails).toHaveBeenCalledWith(client, 'INBOX');
    expect(useEmailStore.getState().selectedEmailIds.size).toBe(3);
  });
});

describe('threads', () => {
  const thread = [mail('t1', { threadId: 'T', receivedAt: '2026-01-01T00:00:00Z' }), mail('t2', { threadId: 'T', receivedAt: '2026-01-02T00:00:00Z', keywords: {} })];

  it('a press on a thread of several expands it, fetches its messages and opens the latest', () => {
    const fetchThreadEmails = vi.fn().mockResolvedValue([]);
    useEmailStore.setState({ fetchThreadEmails });
    const { onEmailSelect } = renderList({ emails: thread });
    fireEvent.click(screen.getByRole('option'));
    expect(useEmailStore.getState().expandedThreadIds.has('T')).toBe(true);
    expect(fetchThreadEmails).toHaveBeenCalledWith(client, 'T');
    expect(onEmailSelect).toHaveBeenCalledWith(expect.objectContaining({ id: 't2' }));
    expect(screen.getByRole('button', { name: '대화 접기' })).toBeInTheDocument();
  });

  it('shows the cached messages of an expanded thread, else its own', () => {
    const cached = [mail('c1', { threadId: 'T', preview: 'from the cache' })];
    useEmailStore.setState({ expandedThreadIds: new Set(['T']), threadEmailsCache: new Map([['T', cached]]) });
    const { rerender, onEmailSelect } = renderList({ emails: thread });
    expect(screen.getByText('from the cache')).toBeInTheDocument();
    act(() => useEmailStore.setState({ threadEmailsCache: new Map([['T', []]]) }));
    rerender(<EmailList emails={thread} onEmailSelect={onEmailSelect} />);
    expect(screen.getAllByRole('option')).toHaveLength(3);
  });

  it('a thread of one message has no count pill and no toggle; a press only opens it', () => {
    const fetchThreadEmails = vi.fn();
    useEmailStore.setState({ fetchThreadEmails });
    const { onEmailSelect } = renderList({ emails: [mail('solo')] });
    expect(screen.queryByRole('button', { name: '대화 펼치기' })).toBeNull();
    fireEvent.click(screen.getByRole('option'));
    expect(fetchThreadEmails).not.toHaveBeenCalled();
    expect(useEmailStore.getState().expandedThreadIds.size).toBe(0);
    expect(onEmailSelect).toHaveBeenCalledTimes(1);
  });

  it('on a phone a press opens the conversation and expands nothing', () => {
    useUIStore.setState({ isMobile: true });
    const onOpenConversation = vi.fn();
    const { onEmailSelect } = renderList({ emails: thread, onOpenConversation });
    fireEvent.click(screen.getByRole('option'));
    expect(onOpenConversation).toHaveBeenCalledWith(expect.objectContaining({ threadId: 'T' }));
    expect(onEmailSelect).not.toHaveBeenCalled();
    expect(useEmailStore.getState().expandedThreadIds.size).toBe(0);
  });
});

describe('rows', () => {
  it('show a message again when it changes: read state, subject, star and date', () => {
    const { rerender, onEmailSelect } = renderList({ emails: [mail('m1', { keywords: {} }), mail('m2')] });
    const row = () => screen.getAllByRole('option').find((r) => r.textContent?.includes('m1 ') || r.textContent?.includes('Sender m1'))!;
    expect(row().querySelector('.bg-blue-500')).not.toBeNull();
    const before = row().textContent;
    rerender(
      <EmailList
        emails={[mail('m1', { keywords: { $seen: true, $flagged: true }, subject: 'Subject m1, edited', receivedAt: '2025-03-04T00:00:00Z' }), mail('m2')]}
        onEmailSelect={onEmailSelect}
      />,
    );
    expect(row().querySelector('.bg-blue-500')).toBeNull();
    expect(row()).toHaveTextContent('Subject m1, edited');
    expect(row().querySelector('.fill-amber-400')).not.toBeNull();
    expect(row().textContent).not.toBe(before);
    expect(row()).toHaveTextContent(new Date('2025-03-04T00:00:00Z').toLocaleDateString('ko-KR', { month: 'short', day: 'numeric' }));
  });
});

describe('multi-selection', () => {
  it('Ctrl- or Cmd-click adds a row to the selection and takes it out again without opening it', () => {
    const { onEmailSelect } = renderList({ emails: [mail('m1'), mail('m2')] });
    const row = () => screen.getAllByRole('option').find((r) => r.textContent?.includes('Subject m2'))!;
    fireEvent.click(row(), { ctrlKey: true });
    fireEvent.click(screen.getAllByRole('option').find((r) => r.textContent?.includes('Subject m1'))!, { metaKey: true });
    expect([...useEmailStore.getState().selectedEmailIds]).toEqual(['m2', 'm1']);
    expect(screen.getByText('2통 선택')).toBeInTheDocument();
    fireEvent.click(row(), { ctrlKey: true });
    expect([...useEmailStore.getState().selectedEmailIds]).toEqual(['m1']);
    expect(onEmailSelect).not.toHaveBeenCalled();
  });
});

describe('the context menu', () => {
  const emails = [mail('m1'), mail('m2'), mail('m3'), mail('m4')];

  it('right-clicking outside a selection of three shows the single-message menu', () => {
    useEmailStore.setState({ selectedEmailIds: new Set(['m1', 'm2', 'm3']) });
    renderList({ emails, onReply: vi.fn() });
    fireEvent.contextMenu(screen.getAllByRole('option').find((r) => r.textContent?.includes('Subject m4'))!);
    const menu = screen.getByRole('menu');
    expect(within(menu).getByRole('menuitem', { name: '답장' })).toBeEnabled();
    expect(within(menu).queryByText('3개 선택됨')).toBeNull();
  });

  it('right-clicking inside it shows the count and batch actions', () => {
    const batchDelete = vi.fn().mockResolvedValue(undefined);
    const confirm = vi.spyOn(window, 'confirm');
    useEmailStore.setState({ selectedEmailIds: new Set(['m1', 'm2', 'm3']), batchDelete });
    renderList({ emails, onReply: vi.fn() });
    fireEvent.contextMenu(screen.getAllByRole('option').find((r) => r.textContent?.includes('Subject m2'))!);
    const menu = screen.getByRole('menu');
    expect(within(menu).getByText('3개 선택됨')).toBeInTheDocument();
    expect(within(menu).queryByRole('menuitem', { name: '답장' })).toBeNull();
    fireEvent.click(within(menu).getByRole('menuitem', { name: '삭제' }));
    expect(batchDelete).toHaveBeenCalledWith(client);
    expect(confirm).not.toHaveBeenCalled();
  });

  it('delete deletes the right-clicked message', () => {
    const onDelete = vi.fn();
    renderList({ emails, onDelete, selectedEmailId: 'm1' });
    fireEvent.contextMenu(screen.getAllByRole('option').find((r) => r.textContent?.includes('Subject m3'))!);
    fireEvent.click(screen.getByRole('menuitem', { name: '삭제' }));
    expect(onDelete).toHaveBeenCalledWith(expect.objectContaining({ id: 'm3' }));
  });

  it('offers only the mailboxes of the message\'s own account', () => {
    useEmailStore.setState({
      selectedMailbox: 'a:INBOX',
      mailboxes: [
        mailboxRecord('a:INBOX', 'Inbox A', { accountId: 'a@x.test', role: 'inbox' }),
        mailboxRecord('a:Work', 'Work A', { accountId: 'a@x.test' }),
        mailboxRecord('a:Drafts', 'Drafts A', { accountId: 'a@x.test', role: 'drafts' }),
        mailboxRecord('b:INBOX', 'Inbox B', { accountId: 'b@x.test', role: 'inbox' }),
        mailboxRecord('b:Work', 'Work B', { accountId: 'b@x.test' }),
      ],
    });
    const onMoveToMailbox = vi.fn();
    renderList({ emails: [mail('m1', { mailboxIds: { 'a:INBOX': true } })], onMoveToMailbox });
    fireEvent.contextMenu(screen.getByRole('option'));
    fireEvent.mouseEnter(screen.getByRole('menuitem', { name: '이동...' }).parentElement!);
    const submenu = screen.getByRole('menu', { name: '이동...' });
    expect(within(submenu).getAllByRole('menuitem').map((i) => i.textContent)).toEqual(['Work A']);
    fireEvent.click(within(submenu).getByRole('menuitem', { name: 'Work A' }));
    expect(onMoveToMailbox).toHaveBeenCalledWith('m1', 'a:Work');
  });
});

describe('the next page', () => {
  // Like the browser's: every observed element is reported once, intersecting, right after it is observed.
  class SeenObserver {
    constructor(private readonly callback: IntersectionObserverCallback) {}
    observe(target: Element) {
      queueMicrotask(() => this.callback([{ isIntersecting: true, target } as IntersectionObserverEntry], this as unknown as IntersectionObserver));
    }
    disconnect() {}
    unobserve() {}
  }

  it('that could not be loaded is worded at the end of the list with a retry, and is not asked for again by itself', async () => {
    vi.stubGlobal('IntersectionObserver', SeenObserver);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const inbox = mailboxRecord('INBOX', '받은편지함', { role: 'inbox', totalEmails: 4 });
    const first = [mail('m1'), mail('m2')];
    const getEmails = vi.fn(async () => {
      throw new Error('database is locked');
    });
    useAuthStore.setState({ client: { getEmails } as unknown as LocalHttpMailBackend });
    useEmailStore.setState({ mailboxes: [inbox], selectedMailbox: 'INBOX', emails: first, hasMoreEmails: true, totalEmails: 4 });
    renderList({ emails: first });

    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('메일을 불러오지 못했습니다');
    expect(alert).toHaveTextContent('database is locked');
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(getEmails).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('더 이상 메일이 없습니다')).toBeNull();

    getEmails.mockImplementation(async () => ({ emails: [mail('m3'), mail('m4')], hasMore: false, total: 4 }) as never);
    await act(async () => fireEvent.click(within(alert).getByRole('button', { name: '다시 시도' })));
    expect(getEmails).toHaveBeenCalledTimes(2);
    expect(useEmailStore.getState().emails.map((e) => e.id)).toEqual(['m1', 'm2', 'm3', 'm4']);
    expect(screen.queryByRole('alert')).toBeNull();
    vi.unstubAllGlobals();
  });
});
