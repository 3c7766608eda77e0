// Store rules that need control over when the daemon answers; the daemon-backed tests cover the rest.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageIndex, type Email, type ListResult, type Mailbox } from '../lib/local-http-mail-map';
import { emailRecord, mailboxRecord } from '../testing/records';
import { resetClientState } from '../lib/local-gui-backend';
import type { LocalHttpMailBackend } from '../lib/local-http-mail-backend';
import { useAuthStore } from './auth-store';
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
    // The quiet count refresh after each change; an empty listing leaves the counts as they are.
    getAllMailboxes: async () => [],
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

describe('marking unread', () => {
  const filedTwice = (id: string, seen: boolean): Email => emailRecord(id, { keywords: seen ? { $seen: true } : {}, mailboxIds: { INBOX: true, Label: true } });
  const counts = () => store().mailboxes.map((m) => [m.id, m.unreadEmails, m.unreadThreads]);

  it('raises the unread count of every mailbox holding the message', async () => {
    useEmailStore.setState({
      mailboxes: [box('INBOX', { unreadEmails: 2, unreadThreads: 2 }), box('Label', { unreadEmails: 0 }), box('Other', { unreadEmails: 5 })],
      selectedMailbox: 'INBOX',
      emails: [filedTwice('1', true)],
    });
    await store().markAsRead(fakeClient(), '1', false);
    expect(counts()).toEqual([
      ['INBOX', 3, 3],
      ['Label', 1, 1],
      ['Other', 5, 0],
    ]);
    expect(store().emails[0].keywords.$seen).toBe(false);
  });

  it('raises them once per message in a batch, not for messages already unread', async () => {
    useEmailStore.setState({
      mailboxes: [box('INBOX', { unreadEmails: 1 }), box('Label', { unreadEmails: 1 })],
      selectedMailbox: 'INBOX',
      emails: [filedTwice('1', true), filedTwice('2', true), filedTwice('3', false)],
      selectedEmailIds: new Set(['1', '2', '3']),
    });
    await store().batchMarkAsRead(fakeClient({ batchMarkAsRead: vi.fn(async () => {}) }), false);
    expect(counts()).toEqual([
      ['INBOX', 3, 2],
      ['Label', 3, 2],
    ]);
    expect(store().emails.map((e) => e.keywords.$seen)).toEqual([false, false, false]);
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

  // The daemon's view of a mailbox: pages cut from a list of ids, as the daemon pages them.
  function pagedServer(ids: string[]) {
    const getEmails = vi.fn(async (_folder: string, _account: string | undefined, limit: number, offset: number) => {
      const start = Math.floor(Math.max(0, offset) / Math.max(1, limit)) * limit;
      return { emails: ids.slice(start, start + limit).map((id) => mail(id)), hasMore: start + limit < ids.length, total: ids.length };
    });
    return { ids, getEmails };
  }

  it('after a listed message was moved away, loads the next rows with no gap and no repeat', async () => {
    useSettingsStore.getState().updateSetting('emailsPerPage', 25);
    const server = pagedServer(Array.from({ length: 60 }, (_, i) => `m${i}`));
    useEmailStore.setState({
      mailboxes: [box('INBOX', { role: 'inbox' }), box('Archive')],
      selectedMailbox: 'INBOX',
      emails: server.ids.slice(0, 25).map((id) => mail(id)),
      hasMoreEmails: true,
    });
    const client = fakeClient({ moveEmail: vi.fn(async () => server.ids.splice(server.ids.indexOf('m3'), 1)), getEmails: server.getEmails });
    await store().moveToMailbox(client, 'm3', 'Archive');
    expect(store().emails.find((e) => e.id === 'm3')?.mailboxIds).toEqual({ Archive: true });  // still listed
    await store().loadMoreEmails(client);
    // 24 rows of the mailbox are listed: the page holding row 24, then the next page.
    expect(server.getEmails.mock.calls.map((c) => c[3])).toEqual([24, 25]);
    const ids = store().emails.map((e) => e.id);
    expect(ids).toEqual(Array.from({ length: 51 }, (_, i) => `m${i}`));  // m3 where it was; m25 (now on page 0) to m50
  });

  it('adds a row found on both pages of one load only once', async () => {
    useSettingsStore.getState().updateSetting('emailsPerPage', 25);
    const server = pagedServer(Array.from({ length: 60 }, (_, i) => `m${i}`));
    useEmailStore.setState({ mailboxes: [box('INBOX')], selectedMailbox: 'INBOX', emails: server.ids.slice(0, 24).map((id) => mail(id)), hasMoreEmails: true });
    // New mail arrives between the two requests: m24, last of the first page, is also first of the second one.
    const getEmails = vi.fn(async (folder: string, account: string | undefined, limit: number, offset: number) => {
      const page = await server.getEmails(folder, account, limit, offset);
      if (offset < 25) server.ids.unshift('new');
      return page;
    });
    await store().loadMoreEmails(fakeClient({ getEmails }));
    expect(getEmails.mock.calls.map((c) => c[3])).toEqual([24, 25]);
    expect(store().emails.map((e) => e.id)).toEqual(Array.from({ length: 49 }, (_, i) => `m${i}`));
  });

  it('does not add a row that was listed by another update while the load was under way', async () => {
    useSettingsStore.getState().updateSetting('emailsPerPage', 25);
    const listed = Array.from({ length: 25 }, (_, i) => mail(`m${i}`));
    useEmailStore.setState({ mailboxes: [box('INBOX')], selectedMailbox: 'INBOX', emails: listed, hasMoreEmails: true });
    const reply = deferred<ListResult>();
    const load = store().loadMoreEmails(fakeClient({ getEmails: vi.fn(() => reply.promise) }));
    useEmailStore.setState({ emails: [...store().emails, mail('m25')] });  // say, the viewer's own update
    reply.resolve({ emails: [mail('m25'), mail('m26')], hasMore: false, total: 27 });
    await load;
    expect(store().emails.map((e) => e.id).slice(-3)).toEqual(['m24', 'm25', 'm26']);
    expect(store().emails).toHaveLength(27);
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

describe('expanded thread rows', () => {
  it('show a message read once it was marked read, as the daemon has it', async () => {
    const first = { ...mail('1'), threadId: 't' };
    const second = { ...mail('2'), threadId: 't' };
    useEmailStore.setState({
      mailboxes: [box('INBOX', { role: 'inbox', unreadEmails: 2 })],
      selectedMailbox: 'INBOX',
      emails: [first, second],
      expandedThreadIds: new Set(['t']),
      threadEmailsCache: new Map([['t', [first, second]]]),
    });
    await store().markAsRead(fakeClient({ getAllMailboxes: async () => store().mailboxes }), '1', true);
    expect(store().threadEmailsCache.get('t')!.map((e) => e.keywords.$seen === true)).toEqual([true, false]);
    useEmailStore.setState({ selectedEmailIds: new Set(['2']) });
    const client = fakeClient({ getAllMailboxes: async () => store().mailboxes, batchMarkAsRead: async () => undefined });
    await store().batchMarkAsRead(client, true);
    expect(store().threadEmailsCache.get('t')!.map((e) => e.keywords.$seen === true)).toEqual([true, true]);
  });
});

describe('toggleStar', () => {
  afterEach(() => useAuthStore.setState(useAuthStore.getInitialState(), true));

  it.each([
    ['took the star', async () => undefined, [box('[Gmail]/Starred', { accountId: 'me@x.kr', totalEmails: 1 })]],
    ['refused it', async () => Promise.reject(new Error('no')), []],
  ])('when the daemon %s, the folder counts are refreshed accordingly', async (_name, toggleStar, counted) => {
    const starred = [box('[Gmail]/Starred', { accountId: 'me@x.kr', totalEmails: 1 })];
    const client = fakeClient({ getAllMailboxes: vi.fn(async () => starred), toggleStar });
    useAuthStore.setState({ isAuthenticated: true, client: client as unknown as LocalHttpMailBackend });
    useEmailStore.setState({ mailboxes: [], emails: [mail('1')] });
    await store().toggleStar(client, '1');
    await vi.waitFor(() => expect(store().mailboxes).toEqual(counted));
    expect(client.getAllMailboxes).toHaveBeenCalledTimes(counted.length);
  });
});

describe('the quiet count refresh', () => {
  const older = [box('INBOX', { role: 'inbox', accountId: 'old@x.kr', totalEmails: 7 })];
  const newer = [box('INBOX', { role: 'inbox', accountId: 'new@x.kr', totalEmails: 3 })];
  const current = (client: MailClient | null) => useAuthStore.setState({ isAuthenticated: client !== null, client: client as unknown as LocalHttpMailBackend });
  afterEach(() => useAuthStore.setState(useAuthStore.getInitialState(), true));

  it.each<[string, (next: MailClient) => void]>([
    ['after the client state was reset (sign-out)', () => resetClientState()],
    ['after another client became current (another user)', (next) => (resetClientState(), current(next))],
  ])('answered %s changes nothing', async (_name, change) => {
    const answer = deferred<Mailbox[]>();
    const first = fakeClient({ getAllMailboxes: vi.fn(() => answer.promise) });
    const next = fakeClient({ getAllMailboxes: vi.fn(async () => newer) });
    current(first);
    useEmailStore.setState({ mailboxes: older, selectedMailbox: 'INBOX' });
    const refresh = store().refreshCounts(first);
    change(next);
    answer.resolve(older);
    await refresh;
    expect(store().mailboxes).toEqual([]);
    expect(next.getAllMailboxes).not.toHaveBeenCalled();
  });

  it('asked for by a new client while the old one\'s runs, asks the new client once the old answer is dropped', async () => {
    const answer = deferred<Mailbox[]>();
    const first = fakeClient({ getAllMailboxes: vi.fn(() => answer.promise) });
    const next = fakeClient({ getAllMailboxes: vi.fn(async () => newer) });
    current(first);
    const refresh = store().refreshCounts(first);
    resetClientState();
    current(next);
    void store().refreshCounts(next);
    answer.resolve(older);
    await refresh;
    expect(first.getAllMailboxes).toHaveBeenCalledTimes(1);
    expect(next.getAllMailboxes).toHaveBeenCalledTimes(1);
    expect(store().mailboxes).toEqual(newer);
  });
});

describe('the first load of a client that is signed out meanwhile', () => {
  const theirs = [box('old@x.kr::INBOX', { role: 'inbox', accountId: 'old@x.kr', totalEmails: 7 })];
  const current = (client: MailClient | null) => useAuthStore.setState({ isAuthenticated: client !== null, client: client as unknown as LocalHttpMailBackend });
  afterEach(() => useAuthStore.setState(useAuthStore.getInitialState(), true));

  // Each part of the first load, answered (or failing) only after the reset: the store stays
  // empty, so that the next client's own first load runs and nothing of the previous account shows.
  it.each<[string, (c: MailClient) => Promise<void>, keyof MailClient, unknown]>([
    ['the mailboxes', (c) => store().fetchMailboxes(c), 'getAllMailboxes', theirs],
    ['the identities', (c) => store().fetchIdentities(c), 'getIdentities', [{ id: 'old@x.kr', email: 'old@x.kr', name: 'Old' }]],
    ['the quota', (c) => store().fetchQuota(c), 'getQuota', { used: 1, total: 2 }],
    ['the list of the mailbox selected then', (c) => store().fetchEmails(c), 'getEmails', { emails: [mail('theirs')], total: 1, hasMore: false }],
    ['the list, failing', (c) => store().fetchEmails(c), 'getEmails', new Error('no such account')],
    ['the mailboxes, failing', (c) => store().fetchMailboxes(c), 'getAllMailboxes', new Error('daemon gone')],
  ])('%s answered after a sign-out and another sign-in change nothing', async (_name, load, call, answer) => {
    const asked = deferred<unknown>();
    const first = fakeClient({ [call]: vi.fn(() => asked.promise) });
    current(first);
    const loading = load(first);
    resetClientState();
    const after = store();
    current(fakeClient());
    if (answer instanceof Error) asked.reject(answer);
    else asked.resolve(answer);
    await loading;
    expect(store()).toEqual(after);
  });
});

describe('a draft saved while the drafts mailbox is shown', () => {
  const drafts = box('Drafts', { role: 'drafts', totalEmails: 1 });
  const seeded = mail('old', { $seen: true }, 'Drafts');
  const current = (client: MailClient) => (useAuthStore.setState({ isAuthenticated: true, client: client as unknown as LocalHttpMailBackend }), client);
  afterEach(() => useAuthStore.setState(useAuthStore.getInitialState(), true));

  /** A daemon that keeps a draft's id when it is saved again; `listing` may make the list fail. */
  function draftsDaemon(listing: (rows: Email[]) => Promise<ListResult> = async (rows) => ({ emails: rows, hasMore: false, total: rows.length })) {
    const rows = new Map<string, Email>([[seeded.id, seeded]]);
    const client = fakeClient({
      createDraft: vi.fn(async (_to: string[], subject: string, _body: string, options: { draftId?: string }) => {
        const id = options.draftId ?? 'new';
        rows.delete(id);
        rows.set(id, emailRecord(id, { subject, keywords: { $seen: true, $draft: true }, mailboxIds: { Drafts: true } }));
        return id;
      }),
      getEmails: vi.fn(async () => listing([...rows.values()].reverse())),
    });
    useAuthStore.setState({ isAuthenticated: true, client: client as unknown as LocalHttpMailBackend });
    useEmailStore.setState({ mailboxes: [drafts], selectedMailbox: 'Drafts', emails: [seeded], totalEmails: 1 });
    return client;
  }

  it('saved again under the same id, it is one row; the total counts the rows; no new mail is announced', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const client = draftsDaemon();
    const id = await store().saveDraft(client, ['a@x.kr'], 'Plans', 'one');
    await store().saveDraft(client, ['a@x.kr'], 'Plans for Friday', 'two', { draftId: id });
    await vi.waitFor(() => expect(store().emails.map((e) => [e.id, e.subject])).toEqual([[id, 'Plans for Friday'], ['old', 'old']]));
    expect(store().totalEmails).toBe(2);
    expect(store().newEmailNotification).toBeNull();
  });

  it.each([
    [101, 50, 2],
    // More rows than the daemon lists for one request (500).
    [651, 100, 6],
  ])('of %i drafts, %i a page, %i pages loaded: a save keeps every loaded row and lists the new draft; saving it again adds no row', async (count, perPage, pages) => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    useSettingsStore.getState().updateSetting('emailsPerPage', perPage);
    // Drafts newest first, listed as the daemon client asks for them: whole pages of the asked size,
    // at most 500 rows. Saving again replaces the previous draft under a new id, as the daemon does.
    let rows = Array.from({ length: count }, (_, i) => emailRecord(`d${i}`, { keywords: { $seen: true, $draft: true }, mailboxIds: { Drafts: true } }));
    let saved = 0;
    const client = fakeClient({
      createDraft: vi.fn(async (_to: string[], subject: string, _body: string, options: { draftId?: string }) => {
        const id = `new${(saved += 1)}`;
        rows = [emailRecord(id, { subject, keywords: { $seen: true, $draft: true }, mailboxIds: { Drafts: true } }), ...rows.filter((e) => e.id !== options.draftId)];
        return id;
      }),
      getEmails: vi.fn(async (_folder: string, _account: string, limit: number, offset: number): Promise<ListResult> => {
        if (limit > 500) throw new Error('limit must be an integer from 1 to 500');
        const start = pageIndex(limit, offset) * limit;
        return { emails: rows.slice(start, start + limit), hasMore: start + limit < rows.length, total: rows.length };
      }),
    });
    useAuthStore.setState({ isAuthenticated: true, client: client as unknown as LocalHttpMailBackend });
    useEmailStore.setState({ mailboxes: [drafts], selectedMailbox: 'Drafts' });
    await store().fetchEmails(client);
    for (let page = 1; page < pages; page += 1) await store().loadMoreEmails(client);
    const loaded = store().emails.map((e) => e.id);
    expect(loaded).toHaveLength(pages * perPage);

    const id = await store().saveDraft(client, ['a@x.kr'], 'Plans', 'one');
    await vi.waitFor(() => expect(store().emails.map((e) => e.id)).toEqual([id, ...loaded]));
    expect(store()).toMatchObject({ totalEmails: count + 1, hasMoreEmails: true });

    const again = await store().saveDraft(client, ['a@x.kr'], 'Plans for Friday', 'two', { draftId: id });
    await vi.waitFor(() => expect(store().emails.map((e) => e.id)).toEqual([again, ...loaded]));
    expect(store()).toMatchObject({ totalEmails: count + 1, hasMoreEmails: true });
  });

  it.each<[string, (me: MailClient) => MailClient]>([
    ['the same mailbox id, now of another account', (me) => me],
    ['another signed-in client', (me) => (resetClientState(), current({ ...me }))],
  ])('drafts of a reload that failed stay with their list: a save in the drafts of %s reads the rows shown and the new draft', async (_name, change) => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const failedList = vi.spyOn(console, 'error').mockImplementation(() => {});
    useSettingsStore.getState().updateSetting('emailsPerPage', 2);
    const row = (id: string) => emailRecord(id, { keywords: { $seen: true, $draft: true }, mailboxIds: { Drafts: true } });
    const rows: Record<string, Email[]> = { 'me@x.kr': [seeded], 'you@x.kr': ['y3', 'y2', 'y1', 'y0'].map(row) };
    let saved = 0;
    let down = true;
    const client = current(
      fakeClient({
        createDraft: vi.fn(async (_to: string[], _subject: string, _body: string, options: { accountId: string }) => {
          const id = `new${(saved += 1)}`;
          rows[options.accountId].unshift(row(id));
          return id;
        }),
        getEmails: vi.fn(async (_folder: string, account: string, limit: number, offset: number): Promise<ListResult> => {
          if (down) throw new TypeError('Failed to fetch');
          return { emails: rows[account].slice(offset, offset + limit), hasMore: offset + limit < rows[account].length, total: rows[account].length };
        }),
      }),
    );
    useEmailStore.setState({ mailboxes: [drafts], selectedMailbox: 'Drafts', emails: [seeded], totalEmails: 1 });
    await store().saveDraft(client, ['a@x.kr'], 'Plans', 'one');
    await vi.waitFor(() => expect(failedList).toHaveBeenCalledWith('Failed to refresh current mailbox:', expect.any(TypeError)));

    down = false;
    const next = change(client);
    useEmailStore.setState({ mailboxes: [{ ...drafts, accountId: 'you@x.kr' }], selectedMailbox: 'Drafts' });
    await store().fetchEmails(next);
    expect(store().emails.map((e) => e.id)).toEqual(['y3', 'y2']);
    const id = await store().saveDraft(next, ['a@x.kr'], 'Plans', 'two');
    await vi.waitFor(() => expect(store().emails.map((e) => e.id)).toEqual([id, 'y3', 'y2']));
    expect(store()).toMatchObject({ hasMoreEmails: true, totalEmails: 5 });
  });

  it('a list that fails to load then keeps its rows and says nothing: the save went through', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const failedList = vi.spyOn(console, 'error').mockImplementation(() => {});
    const client = draftsDaemon(async () => Promise.reject(new TypeError('Failed to fetch')));
    await expect(store().saveDraft(client, ['a@x.kr'], 'Plans', 'one')).resolves.toBe('new');
    await vi.waitFor(() => expect(failedList).toHaveBeenCalledWith('Failed to refresh current mailbox:', expect.any(TypeError)));
    expect(store()).toMatchObject({ emails: [seeded], totalEmails: 1, error: null, listError: null, isLoading: false });
  });
});
