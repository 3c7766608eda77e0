import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { AUTH_CHANGED_EVENT, useAuthStore } from '@mail-dashboard/stores/auth-store';
import { useEmailStore } from '@mail-dashboard/stores/email-store';
import { resetPath } from './shims/next-navigation';
import { StartupGate } from './startup-gate';
import { ALICE, BOB, deferred, fakeDaemon, fakeShell, queue, SHELL_BASE } from './testing/fake-shell';

const signedIn = (identity: unknown = ALICE) => ({ pavo_identity: identity, gui_session: 'token-1', gui_api_base: SHELL_BASE });
const accounts = (list: unknown[]) => fakeDaemon((r) => (r.url.endsWith('/v1/accounts') ? { status: 200, json: list } : { status: 200, json: { accounts: [] } }));

beforeEach(() => {
  localStorage.clear();
  resetPath();
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.__PAVO_SHELL__;
});

describe('screen choice', () => {
  test('signed out: the sign-in page after exactly one identity call, no session and no daemon request', async () => {
    const shell = fakeShell({ pavo_identity: null });
    const daemon = accounts([]);
    render(<StartupGate />);
    expect(await screen.findByRole('button', { name: 'PAVO으로 로그인' })).toBeInTheDocument();
    expect(shell.calls).toEqual(['pavo_identity']);
    expect(daemon.requests).toEqual([]);
  });

  test('signed in without a mail account: the disconnected shell, the auth store not adopted', async () => {
    const shell = fakeShell(signedIn());
    accounts([]);
    render(<StartupGate />);
    expect(await screen.findByText('메일 계정을 연결해 보세요')).toBeInTheDocument();
    expect(screen.getByText('연결된 메일 계정이 없습니다.')).toBeInTheDocument();
    expect(screen.getByText(`PAVO 로그인됨 · ${ALICE.email}`)).toBeInTheDocument();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(shell.calls.slice(0, 4)).toEqual(['pavo_identity', 'gui_session', 'gui_api_base', 'pavo_identity']);
  });

  test('signed in with a mail account: the first account is adopted', async () => {
    fakeShell(signedIn());
    const daemon = accounts([{ email: 'first@kakao.com' }, { email: 'second@gmail.com' }]);
    render(<StartupGate />);
    await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(true));
    const { client, username } = useAuthStore.getState();
    expect(username).toBe('first@kakao.com');
    expect(client?.accountEmail).toBe('first@kakao.com');
    expect(client?.sessionToken).toBe('token-1');
    expect(daemon.requests[0].url).toBe(`${SHELL_BASE}/v1/accounts`);
    expect(screen.queryByText('메일 계정을 연결해 보세요')).not.toBeInTheDocument();
  });

  const IDENTITY_ERROR = 'PAVO 로그인 상태를 확인하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.';
  const MAILBOX_ERROR = '메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.';
  test.each([
    ['the identity call rejects', { pavo_identity: () => Promise.reject('session lock failed') }, 200, '로그인 상태를 확인하지 못했습니다.', IDENTITY_ERROR],
    ['gui_session rejects', { ...signedIn(), gui_session: () => Promise.reject('identity not verified') }, 200, '저장된 메일 계정을 불러오지 못했습니다.', MAILBOX_ERROR],
    ['gui_api_base answers empty', { ...signedIn(), gui_api_base: '' }, 200, '저장된 메일 계정을 불러오지 못했습니다.', MAILBOX_ERROR],
    ['the account list fails', signedIn(), 500, '저장된 메일 계정을 불러오지 못했습니다.', MAILBOX_ERROR],
    ['the second identity call names another user', { ...signedIn(), pavo_identity: queue(ALICE, BOB) }, 200, '저장된 메일 계정을 불러오지 못했습니다.', MAILBOX_ERROR],
  ])('%s: the error screen with its own texts, never the error itself', async (_name, answers, status, description, text) => {
    fakeShell(answers);
    fakeDaemon(() => ({ status, json: status === 200 ? [] : { error: 'boom' } }));
    render(<StartupGate />);
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
    expect(screen.getByText(description)).toBeInTheDocument();
    expect(document.body.textContent).not.toMatch(/boom|identity not verified|session lock failed|undefined/);
    expect(console.error).toHaveBeenCalledWith('PAVO Mail startup failed', expect.anything());
  });

  test('"다시 시도" runs start-up again and loads the new user', async () => {
    const shell = fakeShell({ ...signedIn(), pavo_identity: queue(ALICE, BOB, BOB) });
    accounts([]);
    render(<StartupGate />);
    fireEvent.click(await screen.findByRole('button', { name: '다시 시도' }));
    expect(await screen.findByText(`PAVO 로그인됨 · ${BOB.email}`)).toBeInTheDocument();
    expect(shell.count('pavo_identity')).toBe(4);
  });

  test('loading screens name the step under way', async () => {
    const identity = deferred();
    const session = deferred();
    fakeShell({ pavo_identity: queue(() => identity.promise, ALICE), gui_session: () => session.promise, gui_api_base: SHELL_BASE });
    accounts([]);
    render(<StartupGate />);
    expect(screen.getByRole('status')).toHaveTextContent('로그인 확인 중…');
    expect(screen.getByText('PAVO 로그인 상태를 확인하는 중…')).toBeInTheDocument();
    await act(async () => identity.resolve(ALICE));
    expect(screen.getByRole('status')).toHaveTextContent('메일 서비스 연결 중…');
    expect(screen.getByText('메일 계정을 불러오는 중…')).toBeInTheDocument();
    await act(async () => session.resolve('token'));
    expect(await screen.findByText('메일 계정을 연결해 보세요')).toBeInTheDocument();
  });

  test('a reload starts from cleared stores', async () => {
    fakeShell({ pavo_identity: null });
    useEmailStore.setState({ searchQuery: 'left over', totalEmails: 9 });
    localStorage.setItem('auth-storage', '{"state":{"isAuthenticated":true}}');
    render(<StartupGate />);
    await screen.findByRole('button', { name: 'PAVO으로 로그인' });
    expect(useEmailStore.getState()).toMatchObject({ searchQuery: '', totalEmails: 0 });
    // Removed, and at most written again by the store's own later changes: nobody signed in.
    expect(JSON.parse(localStorage.getItem('auth-storage') ?? '{}').state?.isAuthenticated ?? false).toBe(false);
  });
});

describe('run liveness', () => {
  test('two auth-changed events in a row: only the second run is shown', async () => {
    const first = deferred();
    const second = deferred();
    const shell = fakeShell({ ...signedIn(), pavo_identity: queue(null, () => first.promise, () => second.promise, BOB) });
    accounts([]);
    render(<StartupGate />);
    await screen.findByRole('button', { name: 'PAVO으로 로그인' });
    await act(async () => window.dispatchEvent(new Event(AUTH_CHANGED_EVENT)));
    await act(async () => window.dispatchEvent(new Event(AUTH_CHANGED_EVENT)));
    expect(shell.count('pavo_identity')).toBe(3);
    await act(async () => second.resolve(BOB));
    expect(await screen.findByText(`PAVO 로그인됨 · ${BOB.email}`)).toBeInTheDocument();
    await act(async () => first.resolve(null));
    expect(screen.getByText(`PAVO 로그인됨 · ${BOB.email}`)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'PAVO으로 로그인' })).not.toBeInTheDocument();
  });
  test('a replaced run that fails later shows no error screen', async () => {
    const first = deferred();
    fakeShell({ ...signedIn(), pavo_identity: queue(() => first.promise, BOB) });
    accounts([]);
    render(<StartupGate />);
    await act(async () => window.dispatchEvent(new Event(AUTH_CHANGED_EVENT)));
    expect(await screen.findByText(`PAVO 로그인됨 · ${BOB.email}`)).toBeInTheDocument();
    await act(async () => first.reject('session lock failed'));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(screen.getByText(`PAVO 로그인됨 · ${BOB.email}`)).toBeInTheDocument();
    expect(console.error).not.toHaveBeenCalledWith('PAVO Mail startup failed', expect.anything());
  });
});

describe('identity watch', () => {
  test('a focus while a check runs makes no second call; another sub reloads everything', async () => {
    const check = deferred();
    const shell = fakeShell({ ...signedIn(), pavo_identity: queue(null, () => check.promise, ALICE) });
    accounts([]);
    render(<StartupGate />);
    await screen.findByRole('button', { name: 'PAVO으로 로그인' });
    await act(async () => {});
    act(() => {
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('focus'));
      Object.defineProperty(document, 'visibilityState', { configurable: true, value: 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(shell.count('pavo_identity')).toBe(2);
    await act(async () => check.resolve(ALICE));
    expect(await screen.findByText(`PAVO 로그인됨 · ${ALICE.email}`)).toBeInTheDocument();
    expect(shell.count('pavo_identity')).toBe(4);
  });

  test('every 15 s; the same sub changes nothing, a sign-out elsewhere shows the sign-in page', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const shell = fakeShell({ ...signedIn(), pavo_identity: queue(ALICE, ALICE, ALICE, null) });
    accounts([]);
    render(<StartupGate />);
    await screen.findByText(`PAVO 로그인됨 · ${ALICE.email}`);
    await act(async () => vi.advanceTimersByTime(14_999));
    expect(shell.count('pavo_identity')).toBe(2);
    await act(async () => vi.advanceTimersByTime(1));
    expect(shell.count('pavo_identity')).toBe(3);
    expect(screen.getByText(`PAVO 로그인됨 · ${ALICE.email}`)).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(15_000));
    expect(await screen.findByRole('button', { name: 'PAVO으로 로그인' })).toBeInTheDocument();
  });

  test('an answer that arrives after the watch stopped changes nothing', async () => {
    const late = deferred();
    const shell = fakeShell({ ...signedIn(), pavo_identity: queue(ALICE, ALICE, () => late.promise, ALICE) });
    accounts([{ email: 'first@kakao.com' }]);
    render(<StartupGate />);
    await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(true));
    await act(async () => {});
    await act(async () => window.dispatchEvent(new Event('focus')));
    expect(shell.count('pavo_identity')).toBe(3);
    // A sign-in announced meanwhile stops the watch and loads the same user again.
    await act(async () => window.dispatchEvent(new Event(AUTH_CHANGED_EVENT)));
    await waitFor(() => expect(shell.count('pavo_identity')).toBe(5));
    await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(true));
    const client = useAuthStore.getState().client;
    // The stopped watch's answer names another user: it is dropped.
    await act(async () => late.resolve(BOB));
    await act(async () => {});
    expect(shell.count('pavo_identity')).toBe(5);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, client });
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  test('a failing check is only logged', async () => {
    fakeShell({ pavo_identity: queue(null, () => Promise.reject('bridge down'), null) });
    render(<StartupGate />);
    await screen.findByRole('button', { name: 'PAVO으로 로그인' });
    // Let the watch arm (its effect runs after the screen is committed) before the window gains focus.
    await act(async () => {});
    await act(async () => window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(console.warn).toHaveBeenCalledWith('PAVO identity check unavailable; will retry', 'bridge down'));
    expect(screen.getByRole('button', { name: 'PAVO으로 로그인' })).toBeInTheDocument();
  });
});
