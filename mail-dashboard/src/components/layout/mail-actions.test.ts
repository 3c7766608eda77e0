import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useSettingsStore } from '../../stores/settings-store';
import { emailRecord, mailboxRecord } from '../../testing/records';
import { createMailActions } from './mail-actions';

const ME = 'me@x.kr';
const inbox = mailboxRecord('INBOX', '받은편지함', { role: 'inbox', accountId: ME, totalEmails: 2 });
const allMail = mailboxRecord('[Gmail]/All Mail', '전체보관함', { accountId: ME });
const trash = mailboxRecord('Trash', 'Trash', { role: 'trash', accountId: ME });
const a = emailRecord('a', { subject: 'A', from: [{ name: 'Ann', email: 'ann@x.kr' }], keywords: { $seen: true, '$color:red': true } });
const b = emailRecord('b', { subject: '', from: [{ name: 'Nobody', email: '' }] });

const screen = { openComposer: vi.fn(), closeComposer: vi.fn(), showHelp: vi.fn(), setConversation: vi.fn() };

function client(extra: Record<string, unknown> = {}) {
  const c = {
    accountEmail: ME,
    getAccountId: () => ME,
    getAllMailboxes: vi.fn(async () => [inbox, allMail, trash]),
    getEmails: vi.fn(async () => ({ emails: [a, b], hasMore: false, total: 2 })),
    moveToTrash: vi.fn(async () => undefined),
    deleteEmail: vi.fn(async () => undefined),
    moveEmail: vi.fn(async () => undefined),
    sendEmail: vi.fn(async () => undefined),
    updateEmailKeywords: vi.fn(async () => undefined),
    ...extra,
  };
  useAuthStore.setState({ isAuthenticated: true, client: c as unknown as LocalHttpMailBackend });
  return c;
}

beforeEach(() => {
  useEmailStore.setState({ ...useEmailStore.getInitialState(), mailboxes: [inbox, allMail, trash], selectedMailbox: 'INBOX', emails: [a, b] }, true);
  useSettingsStore.getState().resetToDefaults();
});
afterEach(() => {
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  vi.restoreAllMocks();
});

describe('message actions', () => {
  it('deletes the message right-clicked in the list, also when another one is shown', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(b);
    await createMailActions(screen).deleteGiven(a);
    expect(c.moveToTrash).toHaveBeenCalledWith('a', 'Trash', expect.anything());
    expect(useEmailStore.getState().emails.map((e) => e.id)).toEqual(['b']);
    expect(useEmailStore.getState().selectedEmail).toBeNull();
  });

  it('refuses a quick reply to a sender without an address and sends nothing', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(b);
    await expect(createMailActions(screen).quickReply('thanks')).rejects.toThrow('No sender email found');
    expect(c.sendEmail).not.toHaveBeenCalled();
  });

  it('quick-replies to the first sender with "Re: " and the subject', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).quickReply('thanks');
    expect((c.sendEmail.mock.calls[0] as unknown[]).slice(0, 3)).toEqual([['ann@x.kr'], 'Re: A', 'thanks']);
  });

  it('sets a colour tag with the whole keyword map and shows it on the shown message', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).setColorTag('a', 'blue');
    expect(c.updateEmailKeywords).toHaveBeenCalledWith('a', { $seen: true, '$color:red': false, '$color:blue': true }, { folder: 'INBOX', account: ME });
    expect(useEmailStore.getState().selectedEmail?.keywords['$color:blue']).toBe(true);
    expect(c.getEmails).toHaveBeenCalled();
  });

  it('logs a colour tag failure for a client without keyword updates and changes nothing', async () => {
    client({ updateEmailKeywords: undefined });
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await createMailActions(screen).setColorTag('a', 'blue');
    expect(err.mock.calls[0][0]).toBe('Failed to set color tag:');
    expect(useEmailStore.getState().emails[0].keywords).toEqual(a.keywords);
  });

  it('archives into the first archive-like folder when the client has no archive operation', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).archive();
    expect(c.moveEmail).toHaveBeenCalledWith('a', '[Gmail]/All Mail', { folder: 'INBOX', account: ME });
    expect(useEmailStore.getState().selectedEmail).toBeNull();
  });

  it('does nothing for spam without a spam-like folder', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).spam();
    expect(c.moveEmail).not.toHaveBeenCalled();
    expect(useEmailStore.getState().selectedEmail?.id).toBe('a');
  });

  it('downloads an attachment from the message that owns it, not from the shown one', async () => {
    const downloadBlob = vi.fn(async () => undefined);
    client({ downloadBlob });
    const older = emailRecord('older', { mailboxIds: { Trash: true } });
    useEmailStore.getState().selectEmail(a);
    const actions = createMailActions(screen);
    await actions.downloadAttachment('blob-1', 'report.pdf', 'application/pdf', older);
    await actions.downloadAttachment('blob-2', 'shown.pdf', 'application/pdf');
    expect(downloadBlob.mock.calls).toEqual([
      ['blob-1', 'report.pdf', 'application/pdf', { emailId: 'older', folder: 'Trash', account: ME }],
      ['blob-2', 'shown.pdf', 'application/pdf', { emailId: 'a', folder: 'INBOX', account: ME }],
    ]);
  });
});

describe('keyboard moves while a message is loading', () => {
  const list = Array.from({ length: 50 }, (_, i) => emailRecord(`m${i + 1}`, { subject: `Message ${i + 1}` }));

  /** A client whose full copies arrive only when the test lets them, in any order. */
  function slowClient() {
    const waiting: { id: string; release: () => void }[] = [];
    const getEmail = vi.fn(
      (id: string) =>
        new Promise<ReturnType<typeof emailRecord>>((resolve) => {
          waiting.push({ id, release: () => resolve(list.find((e) => e.id === id)!) });
        }),
    );
    client({ getEmail });
    return { getEmail, waiting };
  }

  beforeEach(() => useEmailStore.setState({ emails: list }));

  it.each<[string, (n: number) => number[]]>([
    ['in order', (n) => Array.from({ length: n }, (_, i) => i)],
    ['in reverse', (n) => Array.from({ length: n }, (_, i) => n - 1 - i)],
    ['the last first', (n) => [n - 1, ...Array.from({ length: n - 1 }, (_, i) => i)]],
  ])('20 "k" presses from the 30th message show the 10th, answers arriving %s', async (_name, order) => {
    const { getEmail, waiting } = slowClient();
    useEmailStore.getState().selectEmail(list[29]);
    const actions = createMailActions(screen);
    for (let i = 0; i < 20; i++) actions.previous();
    expect(getEmail.mock.calls.map((c) => c[0])).toEqual(list.slice(9, 29).reverse().map((e) => e.id));
    for (const at of order(waiting.length)) {
      waiting[at].release();
      await Promise.resolve();
    }
    await vi.waitFor(() => expect(useEmailStore.getState().isLoadingEmail).toBe(false));
    expect(useEmailStore.getState().selectedEmail?.id).toBe('m10');
  });

  it('stops at the ends of the list and counts from the shown message again once loaded', async () => {
    const { waiting } = slowClient();
    useEmailStore.getState().selectEmail(list[47]);
    const actions = createMailActions(screen);
    for (let i = 0; i < 5; i++) actions.next();
    expect(waiting.map((w) => w.id)).toEqual(['m49', 'm50', 'm50', 'm50', 'm50']);
    for (const w of waiting) w.release();
    await vi.waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m50'));
    await vi.waitFor(() => expect(useEmailStore.getState().isLoadingEmail).toBe(false));
    actions.previous();
    expect(waiting.at(-1)!.id).toBe('m49');
  });

  it('Escape while loading forgets the message on its way; the next press counts from the shown one', async () => {
    const { waiting } = slowClient();
    useEmailStore.getState().selectEmail(list[20]);
    const actions = createMailActions(screen);
    actions.next();
    actions.next();
    actions.close();
    actions.next();
    expect(waiting.map((w) => w.id)).toEqual(['m22', 'm23', 'm1']);
  });
});

describe('counts follow the user\'s own actions', () => {
  const fresh = [{ ...inbox, totalEmails: 1 }, allMail, trash];

  it.each([
    ['send', (act: ReturnType<typeof createMailActions>) => act.send({ to: ['x@y.kr'], cc: [], bcc: [], subject: 's', body: 'b', identityId: '' }), []],
    ['save draft', (act: ReturnType<typeof createMailActions>) => act.saveDraft({ to: [], cc: [], bcc: [], subject: 's', body: 'b', identityId: '' }), [['[EmailStore] Draft saved: d1']]],
    ['archive', (act: ReturnType<typeof createMailActions>) => act.archive(a), []],
    ['spam', (act: ReturnType<typeof createMailActions>) => act.spam(a), []],
    ['delete', (act: ReturnType<typeof createMailActions>) => act.deleteGiven(a), []],
    ['move', (act: ReturnType<typeof createMailActions>) => act.moveTo('a', 'Trash'), []],
    ['mark unread', (act: ReturnType<typeof createMailActions>) => act.markRead('a', false), []],
    ['mark read', (act: ReturnType<typeof createMailActions>) => act.markRead('b', true), []],
    ['clean-up', (act: ReturnType<typeof createMailActions>) => act.cleanup(), [['cleanup archived', 1]]],
  ])('%s asks for the mailbox list once, quietly', async (_name, run, logged) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const c = client({
      getAllMailboxes: vi.fn(async () => fresh),
      createDraft: vi.fn(async () => 'd1'),
      markAsRead: vi.fn(async () => undefined),
      archiveEmail: vi.fn(async () => undefined),
      spamEmail: vi.fn(async () => undefined),
      cleanupInbox: vi.fn(async () => ({ archived: 1 })),
    });
    await run(createMailActions(screen));
    await vi.waitFor(() => expect(useEmailStore.getState().mailboxes[0].totalEmails).toBe(1));
    expect(c.getAllMailboxes).toHaveBeenCalledTimes(1);
    expect(useEmailStore.getState().isLoading).toBe(false);
    expect(log.mock.calls).toEqual(logged);
  });

  it('a burst of actions asks at most twice, the last time after the last action', async () => {
    let answers = 0;
    const c = client({ getAllMailboxes: vi.fn(async () => (answers++, fresh)), markAsRead: vi.fn(async () => undefined) });
    const act = createMailActions(screen);
    await Promise.all([act.moveTo('a', 'Trash'), act.markRead('b', true), act.deleteGiven(b)]);
    await vi.waitFor(() => expect(answers).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 20));
    expect(c.getAllMailboxes.mock.calls.length).toBeLessThanOrEqual(2);
  });
});

describe('leaving a search', () => {
  it('choosing another mailbox ends the search and lists that mailbox', async () => {
    const searchEmails = vi.fn(async () => ({ emails: [a], hasMore: false, total: 1 }));
    const c = client({ searchEmails });
    const act = createMailActions(screen);
    await act.search('hello');
    expect(useEmailStore.getState().searchQuery).toBe('hello');
    await act.selectMailbox('[Gmail]/All Mail');
    expect(useEmailStore.getState().searchQuery).toBe('');
    expect(searchEmails).toHaveBeenCalledTimes(1);
    expect(c.getEmails).toHaveBeenLastCalledWith('[Gmail]/All Mail', ME, expect.any(Number), 0);
    expect(useEmailStore.getState().emails.map((e) => e.id)).toEqual(['a', 'b']);
  });

  it('clearing the search lists the selected mailbox in full', async () => {
    const c = client({ searchEmails: vi.fn(async () => ({ emails: [a], hasMore: false, total: 1 })) });
    expect(c.getEmails).not.toHaveBeenCalled();
    const act = createMailActions(screen);
    await act.search('hello');
    await act.clearSearch();
    expect(useEmailStore.getState().searchQuery).toBe('');
    expect(c.getEmails).toHaveBeenLastCalledWith('INBOX', ME, expect.any(Number), 0);
    expect(useEmailStore.getState().emails).toHaveLength(2);
  });
});

describe('a list that could not be loaded', () => {
  it('is an error with the daemon\'s words, not an empty mailbox, and retry loads it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const c = client();
    c.getEmails.mockRejectedValueOnce(new Error('missing or wrong X-Mail-Gui-Session'));
    const act = createMailActions(screen);
    await act.refresh();
    await vi.waitFor(() => expect(useEmailStore.getState().listError).toBe('missing or wrong X-Mail-Gui-Session'));
    await act.retryList();
    expect(useEmailStore.getState().listError).toBeNull();
    expect(useEmailStore.getState().emails).toHaveLength(2);
  });

  it('an unreachable daemon is worded as such', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const c = client();
    c.getEmails.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await createMailActions(screen).retryList();
    expect(useEmailStore.getState().listError).toBe('메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.');
  });
});

/** A promise the test settles itself. */
function gate<T = undefined>() {
  let open!: (v: T) => void;
  const promise = new Promise<T>((resolve) => (open = resolve));
  return { promise, open };
}

describe('a message that leaves the list', () => {
  const unread = emailRecord('u', { subject: 'Build #5000 passed', keywords: {}, from: [{ name: 'CI', email: 'ci@x.kr' }] });

  it.each<[string, string, (act: ReturnType<typeof createMailActions>) => Promise<void>]>([
    ['spam from the list', 'spamEmail', (act) => act.spam(unread)],
    ['archive from the list', 'archiveEmail', (act) => act.archive(unread)],
    ['delete from the list', 'moveToTrash', (act) => act.deleteGiven(unread)],
    ['move to a mailbox', 'moveEmail', (act) => act.moveTo('u', 'Trash')],
  ])('%s: the shown message\'s mark-as-read meanwhile asks nothing and reports nothing', async (_name, call, run) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    useEmailStore.setState({ emails: [unread, b] });
    const moved = gate();
    const markAsRead = vi.fn(async () => {
      throw new Error('no message u in INBOX');
    });
    const c = client({ markAsRead, [call]: vi.fn(() => moved.promise), archiveEmail: vi.fn(() => moved.promise), spamEmail: vi.fn(() => moved.promise) });
    const showActionFailure = vi.fn();
    const act = createMailActions({ ...screen, showActionFailure });
    useEmailStore.getState().selectEmail(unread);
    const action = run(act);
    // The viewer's timer for the shown message fires while the move is under way.
    await act.markRead('u', true);
    moved.open(undefined);
    await action;
    expect(c[call as keyof typeof c]).toHaveBeenCalledTimes(1);
    expect(markAsRead).not.toHaveBeenCalled();
    expect(showActionFailure.mock.calls.filter(([f]) => f !== null)).toEqual([]);
  });
});

describe('the failure bar of an action', () => {
  const failing = (message: string) => vi.fn(async () => Promise.reject(new Error(message)));
  // Other work of the screen whose failure the store records while the action waits for the daemon.
  const unrelated: [string, () => Promise<unknown>][] = [
    ['the next page failed to load', () => (useEmailStore.setState({ hasMoreEmails: true }), useEmailStore.getState().loadMoreEmails({ getEmails: failing('next page refused') } as never))],
    ['another message could not be marked read', () => useEmailStore.getState().markAsRead({ markAsRead: failing('no message b in INBOX') } as never, 'b', true).catch(() => undefined)],
    ['a send failed', () => useEmailStore.getState().sendEmail({ sendEmail: failing('smtp refused') } as never, ['x@y.kr'], 's', 'b').catch(() => undefined)],
  ];

  it.each(unrelated)('starring says nothing when %s meanwhile', async (_name, other) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const starred = gate();
    client({ toggleStar: vi.fn(() => starred.promise) });
    const showActionFailure = vi.fn();
    const star = createMailActions({ ...screen, showActionFailure }).toggleStar(a);
    await other();
    expect(useEmailStore.getState().error).not.toBeNull();
    starred.open(undefined);
    await star;
    expect(showActionFailure.mock.calls).toEqual([[null]]);
    expect(useEmailStore.getState().emails[0].keywords.$flagged).toBe(true);
  });

  it('starring that the daemon refuses says its own words', async () => {
    client({ toggleStar: failing('no message a in INBOX') });
    const showActionFailure = vi.fn();
    await createMailActions({ ...screen, showActionFailure }).toggleStar(a);
    expect(showActionFailure.mock.calls).toEqual([[null], [{ kind: 'other', detail: 'no message a in INBOX' }]]);
  });
});
