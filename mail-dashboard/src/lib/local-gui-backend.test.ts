import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ALICE, BOB, fakeDaemon, fakeShell, queue, SHELL_BASE } from '../../../web/src/testing/fake-shell';
import { AUTH_CHANGED_EVENT, useAuthStore } from '../stores/auth-store';
import { useEmailStore } from '../stores/email-store';
import {
  connectMailAccount,
  createLocalBackend,
  importLegacyAccounts,
  legacyRequestError,
  listLegacyAccounts,
  NOT_INITIALIZED,
  resetClientState,
  signOut,
  startSignIn,
} from './local-gui-backend';
import { LocalHttpMailBackend } from './local-http-mail-backend';
import { ACCOUNT_SYNC_EVENT } from './local-http-mail-tools';

const session = { gui_session: 'tok', gui_api_base: SHELL_BASE };
let events: string[] = [];
const record = (e: Event) => events.push(e.type === ACCOUNT_SYNC_EVENT ? `${e.type}:${JSON.stringify((e as CustomEvent).detail)}` : e.type);

beforeEach(() => {
  events = [];
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  window.addEventListener(AUTH_CHANGED_EVENT, record);
  window.addEventListener(ACCOUNT_SYNC_EVENT, record);
});

afterEach(() => {
  window.removeEventListener(AUTH_CHANGED_EVENT, record);
  window.removeEventListener(ACCOUNT_SYNC_EVENT, record);
  vi.unstubAllGlobals();
  delete window.__PAVO_SHELL__;
});

describe('createLocalBackend', () => {
  test('a fresh client from both answers every time', async () => {
    const shell = fakeShell(session);
    const a = await createLocalBackend();
    const b = await createLocalBackend();
    expect(a).not.toBe(b);
    expect(a).toMatchObject({ baseUrl: SHELL_BASE, sessionToken: 'tok' });
    expect(shell.calls).toEqual(['gui_session', 'gui_api_base', 'gui_session', 'gui_api_base']);
  });

  test('its client renews a refused session through gui_session and sends the request again', async () => {
    const shell = fakeShell({ gui_session: queue('before-restart', 'after-restart'), gui_api_base: SHELL_BASE });
    let refused = true;
    const daemon = fakeDaemon(() => (refused ? ((refused = false), { status: 401, json: { error: 'missing or wrong X-Mail-Gui-Session' } }) : { status: 200, json: [{ email: 'me@x.kr' }] }));
    const client = await createLocalBackend();
    expect(await client.listAccounts()).toEqual([{ email: 'me@x.kr' }]);
    expect(shell.count('gui_session')).toBe(2);
    expect(daemon.requests).toHaveLength(2);
    expect(client.sessionToken).toBe('after-restart');
  });

  test.each([
    [{ gui_session: '', gui_api_base: SHELL_BASE }],
    [{ gui_session: 'tok', gui_api_base: null }],
  ])('an empty answer fails with the fixed message', async (answers) => {
    fakeShell(answers);
    await expect(createLocalBackend()).rejects.toThrow(NOT_INITIALIZED);
  });
});

describe('sign-in and sign-out', () => {
  test('a sign-in announces the change', async () => {
    fakeShell({ pavo_auth_login: ALICE });
    await startSignIn('ignored');
    expect(events).toEqual([AUTH_CHANGED_EVENT]);
  });

  test.each([
    ['a message string', 'browser sign-in timed out', 'browser sign-in timed out'],
    ['an error object', new Error('callback refused'), 'callback refused'],
    ['nothing at all', undefined, 'PAVO 로그인을 완료하지 못했습니다. 다시 시도하세요.'],
    ['an object without a message', { code: 7 }, 'PAVO 로그인을 완료하지 못했습니다. 다시 시도하세요.'],
  ])('a refused sign-in with %s keeps a readable error and fires nothing', async (_n, reason, shown) => {
    fakeShell({ pavo_auth_login: () => Promise.reject(reason) });
    await expect(startSignIn()).resolves.toBeUndefined();
    expect(useAuthStore.getState().error).toBe(shown);
    expect(events).toEqual([]);
  });

  test('sign-out resets and announces; a refusal passes on untouched', async () => {
    const client = new LocalHttpMailBackend({ accountEmail: 'a@x.kr' });
    useAuthStore.getState().adoptLocalBackend(client, 'a@x.kr');
    fakeShell({ pavo_logout: () => Promise.reject('lock busy') });
    await expect(signOut()).rejects.toBe('lock busy');
    expect(useAuthStore.getState().client).toBe(client);
    expect(events).toEqual([]);
    fakeShell({ pavo_logout: null });
    await signOut();
    expect(useAuthStore.getState()).toMatchObject({ client: null, isAuthenticated: false });
    expect(events).toEqual([AUTH_CHANGED_EVENT]);
  });
});

test('resetClientState stops the poll and clears both stores', () => {
  const client = new LocalHttpMailBackend({ accountEmail: 'a@x.kr' });
  const stop = vi.spyOn(client, 'closePushNotifications');
  useAuthStore.getState().adoptLocalBackend(client, 'a@x.kr');
  useEmailStore.setState({ totalEmails: 4, selectedEmailIds: new Set(['1']), isLoadingThread: 't' });
  resetClientState();
  expect(stop).toHaveBeenCalled();
  expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, client: null, username: null, serverUrl: null, error: null });
  expect(useEmailStore.getState()).toMatchObject({ totalEmails: 0, isLoadingThread: null });
  expect(useEmailStore.getState().selectedEmailIds.size).toBe(0);
});

describe('connectMailAccount', () => {
  test('posts the account, announces the result and adopts the client', async () => {
    fakeShell(session);
    const daemon = fakeDaemon(() => ({ status: 200, json: { email: 'me@kakao.com', synced: true } }));
    await connectMailAccount('me@kakao.com', 'pw', { host: 'imap.kakao.com', port: 993, smtpHost: 'smtp.kakao.com', smtpPort: 465 });
    expect(daemon.requests).toEqual([
      {
        method: 'POST',
        url: `${SHELL_BASE}/v1/accounts`,
        body: { email: 'me@kakao.com', password: 'pw', host: 'imap.kakao.com', port: 993, smtpHost: 'smtp.kakao.com', smtpPort: 465 },
      },
    ]);
    expect(events[0]).toMatch(/^pavo-mail:account-sync:.*"warning":false/);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, username: 'me@kakao.com' });
    expect(useAuthStore.getState().client?.accountEmail).toBe('me@kakao.com');
  });

  test('a refusal fails with the daemon\'s words and adopts nothing', async () => {
    fakeShell(session);
    fakeDaemon(() => ({ status: 400, json: { error: 'IMAP 로그인 실패' } }));
    await expect(connectMailAccount('a@b.c', 'x', { host: 'h', port: 1, smtpHost: 'h', smtpPort: 2 })).rejects.toThrow('IMAP 로그인 실패');
    expect(useAuthStore.getState().client).toBeNull();
    expect(events).toEqual([]);
  });
});

describe('legacy accounts', () => {
  test.each([
    [{ accounts: [{ email: 'old@x.kr', provider: 'kakao', extra: 1 }] }, [{ email: 'old@x.kr', provider: 'kakao' }]],
    [{ accounts: [] }, []],
  ])('the list is read', async (json, expected) => {
    fakeShell(session);
    fakeDaemon(() => ({ status: 200, json }));
    expect(await listLegacyAccounts()).toEqual(expected);
  });

  test.each([
    [{}],
    [{ accounts: [{ email: ' ', provider: '' }] }],
    [{ accounts: [{ email: 'a@b.c' }] }],
    [[]],
  ])('a malformed list (%j) fails with its sentence', async (json) => {
    fakeShell(session);
    fakeDaemon(() => ({ status: 200, json }));
    await expect(listLegacyAccounts()).rejects.toThrow('이전 메일 계정 목록의 형식이 올바르지 않습니다.');
  });

  test.each([
    [503, { error: '데몬이 바쁩니다' }, '데몬이 바쁩니다'],
    [500, { error: { message: 'x' } }, '이전 메일 계정 요청에 실패했습니다. (HTTP 500)'],
    [404, 'nope', '이전 메일 계정 요청에 실패했습니다. (HTTP 404)'],
  ])('legacyRequestError(%i)', (status, reply, message) => {
    expect(legacyRequestError(status, reply).message).toBe(message);
  });

  test.each([[null], [BOB]])('an import for another owner (%j) fails before any daemon request', async (answer) => {
    const shell = fakeShell({ ...session, pavo_identity: answer });
    const daemon = fakeDaemon(() => ({ status: 200, json: { imported: 1 } }));
    await expect(importLegacyAccounts(['old@x.kr'], ALICE.sub)).rejects.toThrow(
      'PAVO 로그인 계정이 변경되었습니다. 화면을 새로고침한 뒤 다시 시도해 주세요.',
    );
    expect(daemon.requests).toEqual([]);
    expect(shell.calls).toEqual(['pavo_identity']);
  });

  test('an import sends the owner and returns the count; a malformed count fails', async () => {
    fakeShell({ ...session, pavo_identity: ALICE });
    const daemon = fakeDaemon(() => ({ status: 200, json: { imported: 2 } }));
    expect(await importLegacyAccounts(['a@x.kr', 'b@x.kr'], ALICE.sub)).toBe(2);
    expect(daemon.requests[0]).toEqual({
      method: 'POST',
      url: `${SHELL_BASE}/v1/accounts/legacy/import`,
      body: { emails: ['a@x.kr', 'b@x.kr'], expectedOwner: ALICE.sub },
    });
    fakeDaemon(() => ({ status: 200, json: { imported: 1.5 } }));
    await expect(importLegacyAccounts(['a@x.kr'], ALICE.sub)).rejects.toThrow('이전 메일 계정 가져오기 결과의 형식이 올바르지 않습니다.');
  });
});
