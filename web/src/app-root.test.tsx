import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { AUTH_CHANGED_EVENT, useAuthStore } from '@mail-dashboard/stores/auth-store';
import { PavoMailRoot } from './app-root';
import { getPath, resetPath, setPath } from './shims/next-navigation';
import { useSession } from './shims/next-auth-react';
import { LocalHttpMailBackend } from '@mail-dashboard/lib/local-http-mail-backend';
import { ALICE, deferred, fakeDaemon, fakeShell, SHELL_BASE } from './testing/fake-shell';

beforeEach(() => {
  localStorage.clear();
  resetPath();
  useAuthStore.setState(useAuthStore.getInitialState(), true);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.__PAVO_SHELL__;
});

describe('sign-in page', () => {
  test('the button signs in through the shell and the gate reloads', async () => {
    const login = deferred();
    const shell = fakeShell({ pavo_identity: null, pavo_auth_login: () => login.promise });
    const reloads = vi.fn();
    window.addEventListener(AUTH_CHANGED_EVENT, reloads);
    render(<PavoMailRoot />);
    fireEvent.click(await screen.findByRole('button', { name: 'PAVO으로 로그인' }));
    expect(await screen.findByRole('button', { name: /연결 중\.\.\./ })).toBeDisabled();
    await act(async () => login.resolve(ALICE));
    expect(reloads).toHaveBeenCalledTimes(1);
    expect(shell.count('pavo_auth_login')).toBe(1);
    window.removeEventListener(AUTH_CHANGED_EVENT, reloads);
  });

  test('a refused sign-in shows the shell\'s message and the button works again', async () => {
    fakeShell({ pavo_identity: null, pavo_auth_login: () => Promise.reject('the browser sign-in was cancelled') });
    render(<PavoMailRoot />);
    fireEvent.click(await screen.findByRole('button', { name: 'PAVO으로 로그인' }));
    expect(await screen.findByText('the browser sign-in was cancelled')).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole('button', { name: 'PAVO으로 로그인' })).toBeEnabled());
    expect(screen.getByText('JMAP · MCP 메일 작업 공간')).toBeInTheDocument();
  });

  test('an error left in the store is cleared when the page opens', async () => {
    useAuthStore.setState({ error: 'old failure' });
    fakeShell({ pavo_identity: null });
    render(<PavoMailRoot />);
    await screen.findByRole('button', { name: 'PAVO으로 로그인' });
    expect(screen.queryByText('old failure')).not.toBeInTheDocument();
  });
});

describe('language and path', () => {
  test('choosing English on /ko gives /en and English texts', async () => {
    const user = userEvent.setup();
    fakeShell({ pavo_identity: null });
    render(<PavoMailRoot />);
    await screen.findByRole('button', { name: 'PAVO으로 로그인' });
    expect(screen.getByText('웹메일')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '언어' }));
    expect(await screen.findByRole('menu', { name: 'Language Actions' })).toBeInTheDocument();
    expect(screen.getByRole('menuitemradio', { name: '한국어' })).toHaveAttribute('aria-checked', 'true');
    await user.click(screen.getByRole('menuitemradio', { name: 'English' }));
    await waitFor(() => expect(getPath()).toBe('/en'));
    expect(await screen.findByRole('button', { name: 'Sign in with PAVO' })).toBeInTheDocument();
    expect(screen.getByText('Webmail')).toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'Privacy' })).toHaveAttribute('href', '/en/legal/privacy');
  });

  test('a footer link moves the in-memory path and loads nothing', async () => {
    fakeShell({ pavo_identity: null });
    render(<PavoMailRoot />);
    await screen.findByRole('button', { name: 'PAVO으로 로그인' });
    fireEvent.click(screen.getByRole('link', { name: '이용약관' }));
    expect(getPath()).toBe('/ko/legal/terms');
    expect(window.location.pathname).toBe('/');
  });

  test.each([
    ['/en/settings', 'settings-page'],
    ['/ko', 'mail-dashboard'],
  ])('the path %s chooses the view', async (path, region) => {
    fakeShell({ pavo_identity: ALICE, gui_session: 'tok', gui_api_base: SHELL_BASE });
    fakeDaemon((r) => (r.url.endsWith('/v1/accounts') ? { status: 200, json: [{ email: 'a@kakao.com' }] } : { status: 200, json: { accounts: [] } }));
    act(() => setPath(path));
    const { container } = render(<PavoMailRoot />);
    await waitFor(() => expect(container.querySelector(`[data-region="${region}"]`)).not.toBeNull());
  });
});

describe('session value', () => {
  function Probe() {
    const { data, status } = useSession();
    return <p>{`${status}:${data?.user.email ?? '-'}`}</p>;
  }
  test('authenticated only with a client', () => {
    render(<Probe />);
    expect(screen.getByText('unauthenticated:-')).toBeInTheDocument();
    act(() => useAuthStore.getState().adoptLocalBackend(new LocalHttpMailBackend(), 'me@x.kr'));
    expect(screen.getByText('authenticated:me@x.kr')).toBeInTheDocument();
    act(() => useAuthStore.setState({ client: null }));
    expect(screen.getByText('unauthenticated:-')).toBeInTheDocument();
  });
});
