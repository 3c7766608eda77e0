// Store rules that need control over when the daemon answers; the daemon-backed tests cover the rest.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Email, ListResult, Mailbox } from '../lib/local-http-mail-map';
import { emailRecord, mailboxRecord } from '../testing/records';
import { useEmailStore, type MailClient } from './email-store';
import { useSettingsStore } from './settings-store';

const store = () => useEmailStore.getState();

const box = (id: string, extra: Partial<Mailbox> = {}): Mailbox => mailboxRecord(id, id, { originalId: id, accountId: 'me@x.kr', ...extra });
const mail = (id: string, keywords: Record<string, boolean> = {}, folder = 'INBOX'): Email => emailRecord(id, { keywords, mailboxIds: { [folder]: true } });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function fakeClient(overrides: Partial<Record<keyof MailClient, unknown>> = {}): MailClient & { calls: string[] } {
  const calls: string[] = [];
  const record =
    (name: string, value: unknown = undefined) =>
    async (...args: unknown[]) => {
      calls.push(`${name}(${args.map((a) => JSON.stringify(a)).join(',')})`);
      return value;
    };
  const base: Record<string, unknown> = {
    calls,
    getAccountId: () => 'me@x.kr',
    markAsRead: record('markAsRead'),
    toggleStar: record('toggleStar'),
    moveToTrash: record('moveToTrash'),
    deleteEmail: record('deleteEmail'),
    moveEmail: record('moveEmail'),
    getThreadEmails: record('getThreadEmails', [mail('t1')]),
  };
  return { ...base, ...overrides } as unknown as MailClient & { calls: string[] };
}

beforeEach(() => {
  useEmailStore.setState(useEmailStore.getInitialState(), true);
  useSettingsStore.getState().resetToDefaults();
  localStorage.clear();
});

afterEach(() => vi.restoreAllMocks());

describe('counts', () => {
  it('never lowers a count below 0 and raises the trash of the same account', async () => {
    useEmailStore.setState({
      mailboxes: [box('INBOX', { role: 'inbox' }), box('other-trash', { role: 'trash', accountId: 'else@x.kr' }), box('Trash', { role: 'trash', totalEmails: 2 })],
      selectedMailbox: 'INBOX',
      emails: [mail('1')],
    });
    const client = fakeClient();
    await store().deleteEmail(client, '1');
    expect(client.calls).toEqual(['moveToTrash("1","Trash",{"folder":"INBOX","account":"me@x.kr"})']);
    const [inbox, , trash] = store().mailboxes;
    expect([inbox.totalEmails, inbox.unreadEmails]).toEqual([0, 0]);
    expect([trash.totalEmails, trash.unreadEmails, trash.unreadThreads]).toEqual([3, 1, 1]);
  });

  it('deletes through the client when there is no trash mailbox, raising nothing', async () => {
    useEmailStore.setState({ mailboxes: [box('INBOX', { role: 'inbox', totalEmails: 1 })], selectedMailbox: 'INBOX', emails: [mail('1')] });
    const client = fakeClient();
    await store().deleteEmail(client, '1');
    expect(client.calls).toEqual(['deleteEmail("1",{"folder":"INBOX","account":"me@x.kr"})']);
    expect(store().mailboxes[0].totalEmails).toBe(0);
  });
});

describe('markAsRead', () => {
  it('sends one request for two quick identical marks, none for a message not listed', async () => {
    useEmailStore.setState({ mailboxes: [box('INBOX', { unreadEmails: 3 })], selectedMailbox: 'INBOX', emails: [mail('1')] });
    const gate = deferred<void>();
    const client = fakeClient({ markAsRead: vi.fn(() => gate.promise) });
    const first = store().markAsRead(client, '1', true);
    await store().markAsRead(client, '1', true);
    await store().markAsRead(client, 'elsewhere', true);
    gate.resolve();
    await first;
    expect(client.markAsRead).toHaveBeenCalledTimes(1);
    expect(store().mailboxes[0].unreadEmails).toBe(2);
    expect(store().emails[0].keywords.$seen).toBe(true);
  });
});

describe('stale results', () => {
  it('drops a mailbox listing that arrives after another mailbox was selected', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    useEmailStore.setState({ mailboxes: [box('A'), box('B')], selectedMailbox: 'A' });
    const slow = deferred<ListResult>();
    const client = fakeClient({
      getEmails: vi.fn((folder: string) => (folder === 'A' ? slow.promise : Promise.resolve({ emails: [mail('b1', {}, 'B')], hasMore: false, total: 0 }))),
    });
    const loadA = store().fetchEmails(client);
    store().selectMailbox('B');
    await store().fetchEmails(client);
    slow.resolve({ emails: [mail('a1', {}, 'A')], hasMore: true, total: 9 });
    await loadA;
    expect(store().emails.map((e) => e.id)).toEqual(['b1']);
    expect([store().totalEmails, store().isLoading]).toEqual([1, false]);
    expect(console.log).toHaveBeenCalledWith('[EmailStore] Ignoring stale fetch result for A (current: B)');
  });

  it('drops a search that arrives after another mailbox was selected', async () => {
    useEmailStore.setState({ mailboxes: [box('A'), box('B')], selectedMailbox: 'A', emails: [mail('b-list', {}, 'B')] });
    const slow = deferred<ListResult>();
    const client = fakeClient({ searchEmails: vi.fn(() => slow.promise) });
    const search = store().searchEmails(client, 'x');
    store().selectMailbox('B');
    useEmailStore.setState({ emails: [mail('b-list', {}, 'B')] });
    slow.resolve({ emails: [mail('hit', {}, 'A')], hasMore: false, total: 1 });
    await search;
    expect(store().emails.map((e) => e.id)).toEqual(['b-list']);
  });
});

describe('mailbox choice and threads', () => {
  it.each([
    ['stored account root of the second account', JSON.stringify(['account-root-b@x.kr']), 'b::INBOX'],
    ['unreadable stored value', '{', 'a::INBOX'],
    ['nothing stored', null, 'a::INBOX'],
  ])('selects an inbox: %s', async (_name, stored, expected) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    if (stored !== null) localStorage.setItem('expandedMailboxes', stored);
    const boxes = [box('a::INBOX', { role: 'inbox', accountId: 'a@x.kr' }), box('b::INBOX', { role: 'inbox', accountId: 'b@x.kr' })];
    await store().fetchMailboxes(fakeClient({ getAllMailboxes: async () => boxes }));
    expect(store().selectedMailbox).toBe(expected);
  });

  it('asks again for a thread whose cached list is empty, not for one already cached', async () => {
    const client = fakeClient();
    store().updateThreadCache('empty', []);
    await store().fetchThreadEmails(client, 'empty');
    await store().fetchThreadEmails(client, 'empty');
    expect(client.calls.filter((c) => c.startsWith('getThreadEmails'))).toHaveLength(1);
  });

  it('ignores a change notice for another account but notes its time', async () => {
    const client = fakeClient({ getEmails: vi.fn() });
    await store().handleStateChange({ '@type': 'StateChange', changed: { 'other@x.kr': { Email: '9' } } }, client);
    expect(client.getEmails).not.toHaveBeenCalled();
    expect(store().lastPushUpdate).not.toBeNull();
  });
});

describe('paging and batch moves', () => {
  it('asks for the rows after the listed ones when no mailbox record is selected', async () => {
    useSettingsStore.getState().updateSetting('emailsPerPage', 25);
    const listed = Array.from({ length: 25 }, (_, i) => mail(`m${i}`));
    useEmailStore.setState({ selectedMailbox: '', emails: listed, hasMoreEmails: true });
    const getEmails = vi.fn(async () => ({ emails: [mail('m25'), mail('m26')], hasMore: false, total: 27 }));
    await store().loadMoreEmails(fakeClient({ getEmails }));
    expect(getEmails.mock.calls).toEqual([['', undefined, 25, 25]]);
    expect(store().emails.map((e) => e.id).slice(-3)).toEqual(['m24', 'm25', 'm26']);
    expect([store().hasMoreEmails, store().totalEmails]).toEqual([false, 27]);
  });

  it('keeps the message shown by the viewer when the selection is moved', async () => {
    const shown = mail('1');
    useEmailStore.setState({ mailboxes: [box('INBOX', { role: 'inbox' }), box('Archive')], selectedMailbox: 'INBOX', emails: [shown, mail('2')], selectedEmail: shown, selectedEmailIds: new Set(['1']) });
    const getEmails = vi.fn(async () => ({ emails: [mail('2')], hasMore: false, total: 1 }));
    const client = fakeClient({ batchMoveEmails: vi.fn(async () => {}), getEmails });
    await store().batchMoveToMailbox(client, 'Archive');
    expect(client.batchMoveEmails).toHaveBeenCalledWith(['1'], 'Archive', { '1': { folder: 'INBOX', account: 'me@x.kr' } });
    expect(store().selectedEmail).toBe(shown);
    expect([store().selectedEmailIds.size, store().emails.map((e) => e.id)]).toEqual([0, ['2']]);
  });
});
