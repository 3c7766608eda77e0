import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LocalHttpMailBackend } from '../lib/local-http-mail-backend';
import { AUTH_CHANGED_EVENT, useAuthStore } from './auth-store';
import { useEmailStore } from './email-store';

const auth = () => useAuthStore.getState();

function shell(result: () => Promise<unknown>) {
  const invoke = vi.fn(result);
  window.__PAVO_SHELL__ = { invoke };
  return invoke;
}

let reloads = 0;
const onReload = () => (reloads += 1);

beforeEach(() => {
  localStorage.clear();
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  reloads = 0;
  window.addEventListener(AUTH_CHANGED_EVENT, onReload);
});

afterEach(() => {
  window.removeEventListener(AUTH_CHANGED_EVENT, onReload);
  delete window.__PAVO_SHELL__;
});

describe('auth store', () => {
  it('adopts a local client and persists only the public fields', () => {
    const client = new LocalHttpMailBackend({ accountEmail: 'me@x.kr' });
    auth().adoptLocalBackend(client, 'me@x.kr');
    expect(auth()).toMatchObject({ isAuthenticated: true, serverUrl: 'http://127.0.0.1:9854', username: 'me@x.kr', client });
    expect(JSON.parse(localStorage.getItem('auth-storage')!)).toEqual({
      state: { isAuthenticated: true, serverUrl: 'http://127.0.0.1:9854', username: 'me@x.kr' },
      version: 0,
    });
  });

  it('keeps the address the client really uses as the server', () => {
    auth().adoptLocalBackend(new LocalHttpMailBackend({ baseUrl: 'http://127.0.0.1:19854/' }), 'me@x.kr');
    expect(auth().serverUrl).toBe('http://127.0.0.1:19854');
  });

  it('ends signed out when checkAuth finds no client', async () => {
    useAuthStore.setState({ isAuthenticated: true, isLoading: true, username: 'me@x.kr' });
    await auth().checkAuth();
    expect(auth()).toMatchObject({ isAuthenticated: false, isLoading: false, username: null, client: null });
  });

  it('signs out with one awaited shell sign-out and asks the gate to reload', async () => {
    let finished = false;
    const invoke = shell(async () => {
      await new Promise((r) => setTimeout(r, 0));
      finished = true;
      return null;
    });
    auth().adoptLocalBackend(new LocalHttpMailBackend(), 'me@x.kr');
    useEmailStore.setState({ selectedMailbox: 'INBOX', searchQuery: 'x' });
    await auth().logout();
    expect(finished).toBe(true);
    expect(invoke.mock.calls).toEqual([['pavo_logout', {}, undefined]]);
    expect(auth()).toMatchObject({ isAuthenticated: false, client: null, error: null });
    expect(localStorage.getItem('auth-storage')).toBeNull();
    expect([useEmailStore.getState().selectedMailbox, useEmailStore.getState().searchQuery]).toEqual(['', '']);
    expect(reloads).toBe(1);
  });

  it('shows a failed shell sign-out and still lets the gate derive the real state', async () => {
    shell(async () => Promise.reject(new Error('session lock busy')));
    auth().adoptLocalBackend(new LocalHttpMailBackend(), 'me@x.kr');
    await expect(auth().logout()).rejects.toThrow('session lock busy');
    expect(auth().error).toBe('session lock busy');
    expect(reloads).toBe(1);
  });
});
