import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Suspense } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import type { LocalHttpMailBackend, StateChange } from '../../lib/local-http-mail-backend';
import type { Email, Mailbox } from '../../lib/local-http-mail-map';
import { resetClientState } from '../../lib/local-gui-backend';
import { AUTH_CHANGED_EVENT, useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useSettingsStore } from '../../stores/settings-store';
import { useUIStore } from '../../stores/ui-store';
import { emailRecord, mailboxRecord } from '../../testing/records';
import { MailDashboard } from './mail-dashboard';

const sound = vi.hoisted(() => ({ play: vi.fn() }));
vi.mock('../../lib/new-mail-sound', () => ({ playNewMailSound: sound.play }));

// The list region can be made to fail, to show that its boundary keeps the rest usable.
const listFailure = vi.hoisted(() => ({ on: false }));
vi.mock('../email/email-list', async (original) => {
  const real = await original<typeof import('../email/email-list')>();
  return {
    ...real,
    EmailList: (props: Parameters<typeof real.EmailList>[0]) => {
      if (listFailure.on) throw new Error('list broke');
      return <real.EmailList {...props} />;
    },
  };
});

const ME = 'me@x.kr';
const inbox = mailboxRecord('INBOX', '받은편지함', { role: 'inbox', accountId: ME, unreadEmails: 3, totalEmails: 3 });
const archive = mailboxRecord('Archive', 'Archive', { role: 'archive', accountId: ME });
const messages = [emailRecord('m1', { subject: 'First' }), emailRecord('m2', { subject: 'Second' }), emailRecord('m3', { subject: 'Third' })];

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

type Fake = LocalHttpMailBackend & { change: ((c: StateChange) => void) | null };

function fakeClient(extra: Record<string, unknown> = {}): Fake {
  const fake = {
    accountEmail: ME,
    change: null as ((c: StateChange) => void) | null,
    getAccountId: () => ME,
    getIdentities: vi.fn(async () => []),
    getAllMailboxes: vi.fn(async (): Promise<Mailbox[]> => [inbox, archive]),
    getQuota: vi.fn(async () => null),
    getEmails: vi.fn(async () => ({ emails: messages, hasMore: false, total: 3 })),
    getEmail: vi.fn(async (id: string): Promise<Email | null> => messages.find((m) => m.id === id) ?? null),
    markAsRead: vi.fn(async () => undefined),
    archiveEmail: vi.fn(async () => undefined),
    spamEmail: vi.fn(async () => undefined),
    sendEmail: vi.fn(async () => undefined),
    onStateChange: vi.fn(function (this: Fake, cb: ((c: StateChange) => void) | null) {
      fake.change = cb;
    }),
    setupPushNotifications: vi.fn(() => true),
    closePushNotifications: vi.fn(),
    ...extra,
  };
  return fake as unknown as Fake;
}

function signIn(client: Fake) {
  useAuthStore.setState({ isAuthenticated: true, isLoading: false, client, username: ME, serverUrl: 'http://127.0.0.1:9854' });
}

async function renderLoaded(client: Fake) {
  signIn(client);
  const view = render(<MailDashboard />);
  await waitFor(() => expect(useEmailStore.getState().emails).toHaveLength(3));
  await waitFor(() => expect(useEmailStore.getState().isPushConnected).toBe(true));
  return view;
}

const key = (k: string, init: KeyboardEventInit = {}) =>
  act(() => {
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
  });

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  useEmailStore.setState(useEmailStore.getInitialState(), true);
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  useUIStore.setState(useUIStore.getInitialState(), true);
  useSettingsStore.getState().resetToDefaults();
  useSettingsStore.setState({ markAsReadDelay: -1 });
  sound.play.mockClear();
  listFailure.on = false;
  document.title = '';
});
afterEach(() => {
  cleanup();
  delete window.__PAVO_SHELL__;
  vi.restoreAllMocks();
});

describe('first load, poll and title', () => {
  it('loads identities, mailboxes and the inbox, starts the poll and titles the window', async () => {
    const client = fakeClient();
    await renderLoaded(client);
    expect(useEmailStore.getState().selectedMailbox).toBe('INBOX');
    expect(client.setupPushNotifications).toHaveBeenCalledTimes(1);
    expect(document.title).toBe('받은편지함 (3) - Webmail');
    expect(screen.getByRole('img', { name: '실시간 업데이트 활성' })).toBeInTheDocument();
  });

  it('starts the poll again after the screen was left and shown again; the dot follows it', async () => {
    const client = fakeClient();
    const first = await renderLoaded(client);
    first.unmount();
    expect(client.closePushNotifications).toHaveBeenCalled();
    expect(useEmailStore.getState().isPushConnected).toBe(false);
    render(<MailDashboard />);
    await waitFor(() => expect(client.setupPushNotifications).toHaveBeenCalledTimes(2));
    expect(useEmailStore.getState().isPushConnected).toBe(true);
    expect(screen.getByRole('img', { name: '실시간 업데이트 활성' })).toBeInTheDocument();
    // No second first load: the mailboxes were already there.
    expect(client.getAllMailboxes).toHaveBeenCalledTimes(1);
  });

  it('the dot turns grey while the daemon does not answer the poll, and green again when it does', async () => {
    let report: ((reached: boolean) => void) | null = null;
    const client = fakeClient({ onPollResult: vi.fn((cb: ((reached: boolean) => void) | null) => (report = cb)) });
    await renderLoaded(client);
    await waitFor(() => expect(report).not.toBeNull());
    await act(async () => report?.(false));
    expect(screen.getByRole('img', { name: '실시간 업데이트 비활성' })).toBeInTheDocument();
    await act(async () => report?.(true));
    expect(screen.getByRole('img', { name: '실시간 업데이트 활성' })).toBeInTheDocument();
  });

  it('plays the new-mail tone and refreshes the tree counts when the poll reports new inbox mail', async () => {
    const client = fakeClient();
    await renderLoaded(client);
    const arrived = emailRecord('m0', { subject: 'New' });
    client.getEmails = vi.fn(async () => ({ emails: [arrived, ...messages], hasMore: false, total: 4 }));
    client.getAllMailboxes = vi.fn(async () => [{ ...inbox, unreadEmails: 4, totalEmails: 4 }, archive]);
    await act(async () => client.change?.({ '@type': 'StateChange', changed: { [ME]: { Email: 'm0' } } }));
    await waitFor(() => expect(sound.play).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(useEmailStore.getState().mailboxes[0].unreadEmails).toBe(4));
    expect(useEmailStore.getState().newEmailNotification).toBeNull();
    expect(document.title).toBe('받은편지함 (4) - Webmail');
  });
});

describe('a list that failed while the daemon was away', () => {
  const archived = [emailRecord('a1', { subject: 'Kept' }), emailRecord('a2', { subject: 'Filed' })];
  const listed = { emails: archived, hasMore: false, total: 2 };
  const failure = () => screen.queryByRole('alert');

  /** The inbox loaded, then Archive chosen while its list fails with `failure`; `report` is the poll's report. */
  async function archiveFailed(failure: Error) {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let report: ((reached: boolean) => void) | null = null;
    const client = fakeClient({ onPollResult: vi.fn((cb: ((reached: boolean) => void) | null) => (report = cb)) });
    await renderLoaded(client);
    const getEmails = vi.mocked(client.getEmails);
    getEmails.mockRejectedValueOnce(failure);
    await userEvent.click(within(screen.getByRole('tree')).getByRole('button', { name: /Archive/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('메일을 불러오지 못했습니다');
    await waitFor(() => expect(report).not.toBeNull());
    const reached = () => act(async () => report?.(true));
    return { getEmails, reached, asked: getEmails.mock.calls.length };
  }

  it.each<[string, Error, boolean]>([
    ['could not reach the daemon: loads once when the daemon answers again, without 다시 시도', new TypeError('Failed to fetch'), true],
    ['was refused with an error status: stays failed', new Error('HTTP 500'), false],
  ])('%s', async (_name, failed, reloads) => {
    const { getEmails, reached, asked } = await archiveFailed(failed);
    getEmails.mockResolvedValue(listed);
    await reached();
    await reached();
    await reached();
    if (reloads) {
      await waitFor(() => expect(screen.getByRole('listbox')).toHaveAccessibleName('2 대화'));
      expect(useEmailStore.getState().emails.map((e) => e.id)).toEqual(['a1', 'a2']);
      expect(failure()).toBeNull();
    } else {
      expect(failure()).toHaveTextContent('HTTP 500');
    }
    expect(getEmails).toHaveBeenCalledTimes(asked + (reloads ? 1 : 0));
    expect(useEmailStore.getState().selectedMailbox).toBe('Archive');
  });

  it.each<[string, Error, string]>([
    ['gone again: the failure stays', new TypeError('Failed to fetch'), '메일 서비스에 연결하지 못했습니다'],
    ['refusing it: the failure names the refusal', new Error('HTTP 503'), 'HTTP 503'],
  ])('reloads quietly, the failure shown while it loads; a daemon %s, and the daemon answering again loads nothing more', async (_name, again, words) => {
    const { getEmails, reached, asked } = await archiveFailed(new TypeError('Failed to fetch'));
    const answered = deferred<void>();
    getEmails.mockImplementationOnce(async () => {
      await answered.promise;
      throw again;
    });
    await reached();
    expect(getEmails).toHaveBeenCalledTimes(asked + 1);
    expect(failure()).toHaveTextContent('메일 서비스에 연결하지 못했습니다');
    expect(screen.queryByText('이 메일함에 메일이 없습니다')).toBeNull();
    await act(async () => answered.resolve());
    expect(failure()).toHaveTextContent(words);
    // No loop while the daemon comes and goes: the next load is the user's.
    await reached();
    await reached();
    expect(getEmails).toHaveBeenCalledTimes(asked + 1);
  });
});

describe('sign-out', () => {
  it('asks the shell once and reloads the gate once', async () => {
    const invoke = vi.fn(async () => null);
    window.__PAVO_SHELL__ = { invoke };
    let reloads = 0;
    const onReload = () => (reloads += 1);
    window.addEventListener(AUTH_CHANGED_EVENT, onReload);
    await renderLoaded(fakeClient());
    await userEvent.click(screen.getByRole('button', { name: /메뉴/ }));
    await userEvent.click(screen.getByRole('button', { name: '로그아웃' }));
    await waitFor(() => expect(reloads).toBe(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(invoke.mock.calls.filter((c) => (c as unknown[])[0] === 'pavo_logout')).toHaveLength(1);
    expect(reloads).toBe(1);
    window.removeEventListener(AUTH_CHANGED_EVENT, onReload);
  });
});

describe('keyboard', () => {
  it('"j" opens the first message, "k" with nothing shown the last', async () => {
    const client = fakeClient();
    await renderLoaded(client);
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m1'));
    key('Escape');
    expect(useEmailStore.getState().selectedEmail).toBeNull();
    key('k');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m3'));
  });

  it('"!" marks the shown message as spam', async () => {
    const client = fakeClient();
    await renderLoaded(client);
    act(() => useEmailStore.getState().selectEmail(messages[1]));
    key('!', { shiftKey: true });
    await waitFor(() => expect(client.spamEmail).toHaveBeenCalledWith('m2', { folder: 'INBOX', account: ME }));
  });

  it('"x" toggles the list expansion of the shown message\'s thread and fetches its messages', async () => {
    const client = fakeClient({ getThreadEmails: vi.fn(async () => [messages[0]]) });
    await renderLoaded(client);
    act(() => useEmailStore.getState().selectEmail(messages[0]));
    key('x');
    expect([...useEmailStore.getState().expandedThreadIds]).toEqual(['m1']);
    await waitFor(() => expect(useEmailStore.getState().threadEmailsCache.get('m1')).toHaveLength(1));
    key('x');
    expect([...useEmailStore.getState().expandedThreadIds]).toEqual([]);
    expect(client.getThreadEmails).toHaveBeenCalledTimes(1);
  });

  it('"?" opens the help and the Delete that closes it deletes nothing', async () => {
    const client = fakeClient({ deleteEmail: vi.fn(async () => undefined), moveToTrash: vi.fn(async () => undefined) });
    await renderLoaded(client);
    act(() => useEmailStore.getState().selectEmail(messages[0]));
    key('?', { shiftKey: true });
    expect(screen.getByRole('dialog', { name: '키보드 단축키' })).toBeInTheDocument();
    key('Delete');
    expect(screen.queryByRole('dialog', { name: '키보드 단축키' })).toBeNull();
    await new Promise((r) => setTimeout(r, 20));
    expect(client.deleteEmail).not.toHaveBeenCalled();
    expect(client.moveToTrash).not.toHaveBeenCalled();
    expect(useEmailStore.getState().selectedEmail?.id).toBe('m1');
  });

  it('"/" focuses the search field', async () => {
    await renderLoaded(fakeClient());
    key('/');
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: '메일 검색...' }));
  });
});

describe('opening messages', () => {
  it('drops a full message that arrives after another one was opened', async () => {
    const slow = deferred<Email | null>();
    const client = fakeClient();
    await renderLoaded(client);
    client.getEmail = vi.fn(async (id: string) => (id === 'm1' ? slow.promise : { ...messages[1], preview: 'full' }));
    key('j'); // opens m1, slow
    await waitFor(() => expect(client.getEmail).toHaveBeenCalledTimes(1));
    act(() => useEmailStore.getState().selectEmail(messages[0]));
    key('j'); // m2
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.preview).toBe('full'));
    await act(async () => slow.resolve({ ...messages[0], preview: 'late' }));
    expect(useEmailStore.getState().selectedEmail?.id).toBe('m2');
    expect(useEmailStore.getState().isLoadingEmail).toBe(false);
  });

  it.each([
    ['the daemon refuses', new Error('no message m2 in INBOX'), 'no message m2 in INBOX'],
    ['the daemon cannot be reached', new TypeError('Failed to fetch'), '메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.'],
  ])('a message that cannot be opened (%s) is worded in the viewer, not the empty pane, and "다시 시도" opens it', async (_case, failure, words) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const client = fakeClient();
    await renderLoaded(client);
    const user = userEvent.setup();
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m1'));
    client.getEmail = vi.fn(async () => {
      throw failure;
    });
    key('j');
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('메일을 불러오지 못했습니다');
    expect(alert).toHaveTextContent(words);
    expect(screen.queryByText('메일을 선택하세요')).toBeNull();
    // The message shown before is not left in place as if the press had done nothing.
    expect(useEmailStore.getState().selectedEmail).toBeNull();
    expect(screen.queryByRole('heading', { name: 'First' })).toBeNull();

    client.getEmail = vi.fn(async (id: string) => messages.find((m) => m.id === id) ?? null);
    await user.click(within(alert).getByRole('button', { name: '다시 시도' }));
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m2'));
    expect(client.getEmail).toHaveBeenCalledWith('m2', expect.anything());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('after a failed open, "j" goes on from the message that failed and Escape clears the failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const client = fakeClient({ getEmail: vi.fn(async (id: string) => (id === 'm1' ? Promise.reject(new Error('gone')) : (messages.find((m) => m.id === id) ?? null))) });
    await renderLoaded(client);
    key('j');
    expect(await screen.findByRole('alert')).toHaveTextContent('gone');
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m2'));
    expect(screen.queryByRole('alert')).toBeNull();
    key('k');
    expect(await screen.findByRole('alert')).toHaveTextContent('gone');
    key('Escape');
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(screen.getByText('메일을 선택하세요')).toBeInTheDocument();
  });
});

describe('actions the daemon does not carry out', () => {
  const refused = () => vi.fn(async () => Promise.reject(new Error('no message m1 in INBOX')));
  it.each([
    ['Delete', { moveToTrash: refused(), deleteEmail: refused() }, '메일을 삭제하지 못했습니다'],
    ['e', { archiveEmail: refused() }, '오류'],
    ['!', { spamEmail: refused() }, '오류'],
    ['s', { toggleStar: refused() }, '오류'],
  ])('"%s" on the shown message says so in the daemon\'s words, until closed', async (press, refusing, title) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const client = fakeClient({ toggleStar: vi.fn(async () => undefined), ...refusing });
    await renderLoaded(client);
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m1'));
    key(press, { shiftKey: press === '!' });
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent(`${title} · no message m1 in INBOX`);
    // Nothing changed: the message is still listed and shown.
    expect(useEmailStore.getState().emails.map((e) => e.id)).toContain('m1');
    expect(useEmailStore.getState().selectedEmail?.id).toBe('m1');
    await userEvent.setup().click(within(alert).getByRole('button', { name: '닫기' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['Delete', 'deleteEmail'],
    ['e', 'archiveEmail'],
  ])('a held "%s" asks once for the message on its way out and says no failure', async (press, method) => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const gone = deferred<undefined>();
    let calls = 0;
    // Like the daemon: the first request removes the message, any later one finds it gone.
    const work = vi.fn(async () => (++calls === 1 ? gone.promise : Promise.reject(new Error('no message m1 in INBOX'))));
    const client = fakeClient({ [method]: work });
    await renderLoaded(client);
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m1'));
    for (let i = 0; i < 4; i++) key(press);
    await act(async () => gone.resolve(undefined));
    await waitFor(() => expect(useEmailStore.getState().selectedEmail).toBeNull());
    expect(work).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(err).not.toHaveBeenCalled();
  });

  it('on a phone the failure is said over the message where it was asked for', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const client = fakeClient({ archiveEmail: vi.fn(async (): Promise<void> => Promise.reject(new Error('no message m1 in INBOX'))) });
    signIn(client);
    render(<MailDashboard viewportWidth={400} />);
    await waitFor(() => expect(useEmailStore.getState().emails).toHaveLength(3));
    key('j');
    await waitFor(() => expect(useUIStore.getState().activeView).toBe('viewer'));
    key('e');
    const message = screen.getByRole('region', { name: 'Message' });
    expect(await within(message).findByRole('alert')).toHaveTextContent('오류 · no message m1 in INBOX');
  });

  it('on a phone, "j" from an opened conversation shows the next message, the one the next key acts on', async () => {
    const client = fakeClient({ getThreadEmails: vi.fn(async () => [messages[0]]) });
    signIn(client);
    // The virtual list draws its rows into a scroll box of a phone's height.
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 800 });
    try {
      render(<MailDashboard viewportWidth={400} />);
      await waitFor(() => expect(useEmailStore.getState().emails).toHaveLength(3));
      await userEvent.setup().click(await screen.findByRole('option', { name: /First/ }));
    } finally {
      delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
    }
    const message = screen.getByRole('region', { name: 'Message' });
    await waitFor(() => expect(within(message).getByRole('heading', { name: 'First' })).toBeInTheDocument());
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m2'));
    await waitFor(() => expect(within(message).queryByRole('heading', { name: 'First' })).toBeNull());
    expect(within(message).getAllByText('Second').length).toBeGreaterThan(0);
  });

  it('choosing another mailbox takes the failure away', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const client = fakeClient({ archiveEmail: vi.fn(async (): Promise<void> => Promise.reject(new Error('no message m1 in INBOX'))) });
    await renderLoaded(client);
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m1'));
    key('e');
    await screen.findByRole('alert');
    await userEvent.setup().click(screen.getByRole('button', { name: /Archive/ }));
    await waitFor(() => expect(useEmailStore.getState().selectedMailbox).toBe('Archive'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('the next action that goes through takes the failure away', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const archiveEmail = vi.fn(async (): Promise<void> => Promise.reject(new TypeError('Failed to fetch')));
    const client = fakeClient({ archiveEmail });
    await renderLoaded(client);
    key('j');
    await waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m1'));
    key('e');
    expect(await screen.findByRole('alert')).toHaveTextContent('메일 서비스에 연결하지 못했습니다');
    archiveEmail.mockImplementation(async () => undefined);
    key('e');
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(archiveEmail).toHaveBeenCalledTimes(2);
  });
});

describe('a page loaded again in the same window (its renderer crashed)', () => {
  /**
   * Nothing of the page is left but the window's session storage as it was when the page went
   * (a crashed page runs no clean-up of its own); the new page starts afresh.
   */
  function leavePage() {
    const kept = Object.entries(sessionStorage);
    cleanup();
    sessionStorage.clear();
    for (const [k, v] of kept) sessionStorage.setItem(k, v);
    useEmailStore.setState(useEmailStore.getInitialState(), true);
    useUIStore.setState(useUIStore.getInitialState(), true);
  }
  async function reloadPage(client: Fake) {
    leavePage();
    return renderLoaded(client);
  }
  const drafts = () => vi.fn(async (..._args: unknown[]) => 'd1');
  // Each saved draft is logged with its id.
  let log: MockInstance<typeof console.log>;
  beforeEach(() => {
    log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
  });

  it('opens the composer again with what was typed; closing saves it into the same draft', async () => {
    const createDraft = drafts();
    const client = fakeClient({ createDraft });
    await renderLoaded(client);
    await userEvent.click(screen.getAllByRole('button', { name: '편지쓰기' })[0]);
    const dialog = screen.getByRole('dialog', { name: '새 메시지' });
    await userEvent.type(within(dialog).getByRole('textbox', { name: '제목' }), 'Plans');
    await userEvent.type(within(dialog).getByRole('textbox', { name: '메시지를 작성하세요...' }), 'See you at 7');
    await userEvent.click(within(dialog).getByRole('button', { name: '임시 저장' }));
    await waitFor(() => expect(createDraft).toHaveBeenCalledTimes(1));
    await userEvent.type(within(dialog).getByRole('textbox', { name: '메시지를 작성하세요...' }), '!');

    await reloadPage(client);
    const again = await screen.findByRole('dialog', { name: '새 메시지' });
    expect(within(again).getByRole('textbox', { name: '제목' })).toHaveValue('Plans');
    expect(within(again).getByRole('textbox', { name: '메시지를 작성하세요...' })).toHaveValue('See you at 7!');
    await userEvent.click(within(again).getByRole('button', { name: '닫기' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(createDraft).toHaveBeenCalledTimes(2);
    expect(createDraft.mock.calls[1].slice(1, 4)).toEqual(['Plans', 'See you at 7!', expect.objectContaining({ draftId: 'd1' })]);
    expect(log.mock.calls).toEqual([['[EmailStore] Draft saved: d1'], ['[EmailStore] Draft saved: d1']]);

    // Closed: the next reload opens nothing.
    await reloadPage(client);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  /** Opens the first message ("Lunch" from Ann) and types `text` into its quick reply. */
  async function typeQuickReply(text: string) {
    const asked = emailRecord('m1', { subject: 'Lunch', from: [{ name: 'Ann', email: 'ann@x.kr' }] });
    const client = fakeClient({ getEmails: vi.fn(async () => ({ emails: [asked, ...messages.slice(1)], hasMore: false, total: 3 })), getEmail: vi.fn(async () => asked) });
    await renderLoaded(client);
    await key('j');
    await userEvent.type(await screen.findByRole('textbox', { name: 'Write a quick reply...' }), text);
    return client;
  }

  it('a quick reply being written comes back as the reply it would have sent', async () => {
    const client = await typeQuickReply('Yes, 12:30');

    await reloadPage(client);
    const reply = await screen.findByRole('dialog', { name: '답장' });
    expect(within(reply).getByRole('textbox', { name: '제목' })).toHaveValue('Re: Lunch');
    expect(within(reply).getByRole('textbox', { name: '메시지를 작성하세요...' })).toHaveValue('Yes, 12:30');
    expect(within(reply).getByText('ann@x.kr')).toBeInTheDocument();
  });

  it('a quick reply comes back also when the first render of the page is thrown away (something in it was still loading)', async () => {
    await typeQuickReply('Yes, 12:30');

    leavePage();
    // A part of the page that is still loading on the first render: React drops that render whole
    // and renders the page anew once it is there.
    let loaded = false;
    const loading = new Promise<void>((r) => setTimeout(() => ((loaded = true), r()), 30));
    function StillLoading() {
      if (!loaded) throw loading;
      return null;
    }
    render(
      <Suspense fallback={null}>
        <StillLoading />
        <MailDashboard />
      </Suspense>,
    );
    const reply = await screen.findByRole('dialog', { name: '답장' });
    expect(within(reply).getByRole('textbox', { name: '메시지를 작성하세요...' })).toHaveValue('Yes, 12:30');
  });

  /**
   * Opens the first message, types `quick` into its quick reply, goes on in the full reply composer
   * ("More options", the quick reply's text stays in its box) and types `head` above the quote.
   */
  async function replyFromQuickReply(quick: string, head: string) {
    const asked = emailRecord('m1', { subject: 'Lunch', from: [{ name: 'Ann', email: 'ann@x.kr' }] });
    const client = fakeClient({ getEmails: vi.fn(async () => ({ emails: [asked, ...messages.slice(1)], hasMore: false, total: 3 })), getEmail: vi.fn(async () => asked), createDraft: drafts() });
    await renderLoaded(client);
    await key('j');
    await userEvent.type(await screen.findByRole('textbox', { name: 'Write a quick reply...' }), quick);
    await userEvent.click(screen.getByRole('button', { name: 'More options' }));
    const composer = await screen.findByRole('dialog', { name: '답장' });
    await userEvent.click(within(composer).getByRole('textbox', { name: '메시지를 작성하세요...' }));
    await userEvent.keyboard(`{Control>}{Home}{/Control}${head}`);
    return client;
  }

  it('what was written in one account is never opened in another signed in since, and is gone', async () => {
    await replyFromQuickReply('Yes', 'Private answer');

    // Someone else signs in in this window; the page starts again in their account.
    const other = fakeClient({ accountEmail: 'other@x.kr', getAccountId: () => 'other@x.kr', createDraft: drafts() });
    const kept = Object.entries(sessionStorage);
    cleanup();
    for (const [k, v] of kept) sessionStorage.setItem(k, v);
    useEmailStore.setState(useEmailStore.getInitialState(), true);
    useUIStore.setState(useUIStore.getInitialState(), true);
    useAuthStore.setState({ isAuthenticated: true, isLoading: false, client: other, username: 'other@x.kr', serverUrl: 'http://127.0.0.1:9854' });
    render(<MailDashboard />);
    await waitFor(() => expect(useEmailStore.getState().emails).toHaveLength(3));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.body.textContent).not.toContain('Private answer');
    expect(Object.keys(sessionStorage).filter((k) => k.startsWith('pavo-mail:'))).toEqual([]);
  });

  it('a reply composer and the quick reply left in its box both come back, one after the other', async () => {
    const client = await replyFromQuickReply('Yes', 'Longer answer');

    await reloadPage(client);
    const first = await screen.findByRole('dialog', { name: '답장' });
    expect((within(first).getByRole('textbox', { name: '메시지를 작성하세요...' }) as HTMLTextAreaElement).value).toMatch(/^Longer answer\n\n---\nOn /);
    await userEvent.click(within(first).getByRole('button', { name: '닫기' }));
    await waitFor(() => expect(screen.queryAllByRole('dialog').map((d) => d.querySelector('textarea')?.value)).toEqual(['Yes']));
  });
});

describe('a second mail account and another user', () => {
  const SECOND = 'second@x.kr';
  const secondInbox = mailboxRecord('second::INBOX', '받은편지함', { role: 'inbox', accountId: SECOND });
  const asked = emailRecord('s1', { subject: 'Trip', from: [{ name: 'Bo', email: 'bo@x.kr' }], mailboxIds: { 'second::INBOX': true } });
  const askedFirst = emailRecord('f1', { subject: 'Lunch', from: [{ name: 'Ann', email: 'ann@x.kr' }] });

  /** A client that, like the daemon client, works in the account of the mailbox it last listed. */
  function twoAccounts() {
    const sentFrom: string[] = [];
    const fake: Fake = fakeClient({
      getAllMailboxes: vi.fn(async () => [inbox, archive, secondInbox]),
      getEmails: vi.fn(async (_folder: string, account?: string) => {
        if (account) fake.accountEmail = account;
        return { emails: [account === SECOND ? asked : askedFirst], hasMore: false, total: 1 };
      }),
      getEmail: vi.fn(async (id: string) => [asked, askedFirst].find((e) => e.id === id) ?? null),
      sendEmail: vi.fn(async () => void sentFrom.push(fake.accountEmail)),
    });
    return { fake, sentFrom };
  }

  /** The page as the app shell shows it for `user`, on a client that starts in the first account. */
  async function showFor(client: Fake, user: string) {
    client.accountEmail = ME;
    signIn(client);
    render(<MailDashboard signedInUser={user} />);
    await waitFor(() => expect(useEmailStore.getState().mailboxes).toHaveLength(3));
  }

  /** Signed in as sub-1, types a quick reply in the inbox of the first (0) or second (1) account; then the page goes. */
  async function quickReplyIn(account: 0 | 1, client: Fake, text: string) {
    await showFor(client, 'sub-1');
    await userEvent.click(within(screen.getByRole('tree')).getAllByRole('button', { name: /받은편지함/ })[account]);
    await waitFor(() => expect(useEmailStore.getState().emails.map((e) => e.id)).toEqual([account === 1 ? 's1' : 'f1']));
    await key('j');
    await userEvent.type(await screen.findByRole('textbox', { name: 'Write a quick reply...' }), text);
    // The page goes (its renderer crashed): only the window's session storage is left.
    const kept = Object.entries(sessionStorage);
    cleanup();
    for (const [k, v] of kept) sessionStorage.setItem(k, v);
    useEmailStore.setState(useEmailStore.getInitialState(), true);
  }

  it('a quick reply written in the second account opens again in that account and goes out from it', async () => {
    const { fake, sentFrom } = twoAccounts();
    await quickReplyIn(1, fake, 'See you there');
    await showFor(fake, 'sub-1');
    const reply = await screen.findByRole('dialog', { name: '답장' });
    expect(within(reply).getByRole('textbox', { name: '메시지를 작성하세요...' })).toHaveValue('See you there');
    await waitFor(() => expect(useEmailStore.getState().selectedMailbox).toBe('second::INBOX'));
    await userEvent.click(within(reply).getByRole('button', { name: '발송' }));
    await waitFor(() => expect(sentFrom).toEqual([SECOND]));
  });

  it.each([0, 1] as const)('a quick reply written in account %i is never opened for another user signed in since, and is gone', async (account) => {
    const { fake } = twoAccounts();
    await quickReplyIn(account, fake, 'Private answer');
    await showFor(fake, 'sub-2');
    await waitFor(() => expect(useEmailStore.getState().emails.map((e) => e.id)).toEqual(['f1']));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(Object.keys(sessionStorage).filter((k) => k.startsWith('pavo-mail:'))).toEqual([]);
  });

  it('a count refresh answered after sign-out leaves the next user\'s first load to run', async () => {
    const first = fakeClient();
    await renderLoaded(first);
    const answer = deferred<Mailbox[]>();
    first.getAllMailboxes = vi.fn(() => answer.promise);
    void useEmailStore.getState().refreshCounts(first);
    act(() => resetClientState());
    await act(async () => answer.resolve([inbox, archive]));
    const otherInbox = mailboxRecord('other::INBOX', '받은편지함', { role: 'inbox', accountId: 'other@x.kr' });
    const next = fakeClient({ accountEmail: 'other@x.kr', getAllMailboxes: vi.fn(async () => [otherInbox]) });
    act(() => signIn(next));
    await waitFor(() => expect(next.getAllMailboxes).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(useEmailStore.getState().selectedMailbox).toBe('other::INBOX'));
    expect(useEmailStore.getState().mailboxes).toEqual([otherInbox]);
  });
});

describe('regions', () => {
  it('a failing message list leaves the sidebar usable', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    listFailure.on = true;
    const client = fakeClient();
    await renderLoaded(client);
    expect(screen.getByRole('alert')).toHaveTextContent('이메일을 불러올 수 없습니다');
    await userEvent.click(within(screen.getByRole('tree')).getByRole('button', { name: /Archive/ }));
    await waitFor(() => expect(useEmailStore.getState().selectedMailbox).toBe('Archive'));
    expect(document.title).toBe('Archive - Webmail');
  });

  it('shows the loading view until signed in with a client', () => {
    render(<MailDashboard />);
    expect(screen.getByRole('status')).toHaveTextContent('로딩 중...');
  });
});
