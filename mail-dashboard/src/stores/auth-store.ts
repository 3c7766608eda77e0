import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import type { LocalHttpMailBackend } from '../lib/local-http-mail-backend';
import { useEmailStore } from './email-store';

export const LOCAL_SERVER_URL = 'http://127.0.0.1:9854';
export const AUTH_CHANGED_EVENT = 'pavo-mail-auth-changed';

export interface AuthState {
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
  serverUrl: string | null;
  username: string | null;
  client: LocalHttpMailBackend | null;
  adoptLocalBackend: (client: LocalHttpMailBackend, email: string) => void;
  /**
   * Signs out: clears the local state, then asks the shell to sign out once and waits for it.
   * Whatever the outcome, the start-up gate is told to derive the real state again; a failure is
   * kept in `error` and passed on to the caller.
   */
  logout: () => Promise<void>;
  checkAuth: () => Promise<void>;
  clearError: () => void;
}

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => ({
      isAuthenticated: false,
      isLoading: false,
      error: null,
      serverUrl: null,
      username: null,
      client: null,
      adoptLocalBackend: (client, email) =>
        // The address the client really talks to (the daemon may listen elsewhere than the default).
        set({ isAuthenticated: true, isLoading: false, error: null, serverUrl: client.baseUrl || LOCAL_SERVER_URL, username: email, client }),
      logout: async () => {
        get().client?.closePushNotifications();
        set({ isAuthenticated: false, serverUrl: null, username: null, client: null, error: null });
        localStorage.removeItem('auth-storage');
        useEmailStore.setState({
          emails: [],
          mailboxes: [],
          selectedEmail: null,
          selectedMailbox: '',
          isLoading: false,
          error: null,
          searchQuery: '',
          quota: null,
        });
        try {
          const { invoke } = await import('../../../web/src/shims/core');
          await invoke('pavo_logout');
        } catch (err) {
          const message = err instanceof Error ? err.message : String(err);
          set({ error: message });
          localStorage.removeItem('auth-storage');
          throw err instanceof Error ? err : new Error(message);
        } finally {
          window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
        }
      },
      checkAuth: async () => {
        if (get().isAuthenticated && !get().client) {
          set({ isAuthenticated: false, client: null, serverUrl: null, username: null });
        }
        set({ isLoading: false });
      },
      clearError: () => set({ error: null }),
    }),
    {
      name: 'auth-storage',
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (state) => ({ isAuthenticated: state.isAuthenticated, serverUrl: state.serverUrl, username: state.username }) as AuthState,
    },
  ),
);
