// The start-up runs of the gate: each reload resets every client state, asks the shell who is
// signed in, builds a daemon client and reads the first mail account. A run overtaken by a
// newer one drops its results.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from './shims/core';
import {
  createLocalBackend,
  identitySub,
  resetClientState,
  type PavoIdentity,
} from '@mail-dashboard/lib/local-gui-backend';
import { AUTH_CHANGED_EVENT, useAuthStore } from '@mail-dashboard/stores/auth-store';
import { loadStartup } from './startup';

export type StartupPhase = 'identity' | 'mailbox';

export const IDENTITY_CHANGED_WHILE_LOADING = 'PAVO identity changed while loading mail';
export const STARTUP_ERRORS: Record<StartupPhase, string> = {
  identity: 'PAVO 로그인 상태를 확인하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.',
  mailbox: '메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.',
};

export interface StartupState {
  ready: boolean;
  identity: PavoIdentity | null;
  error: string;
  phase: StartupPhase;
  accountSyncMessage: string | null;
}

const LOADING: StartupState = { ready: false, identity: null, error: '', phase: 'identity', accountSyncMessage: null };

export function useStartup(): StartupState & { reload: () => void } {
  const [state, setState] = useState<StartupState>(LOADING);
  const [counter, setCounter] = useState(0);
  // Every new run starts from the loading screen with nothing of the previous one.
  const reload = useCallback(() => {
    setState(LOADING);
    setCounter((c) => c + 1);
  }, []);

  useEffect(() => {
    window.addEventListener(AUTH_CHANGED_EVENT, reload);
    return () => window.removeEventListener(AUTH_CHANGED_EVENT, reload);
  }, [reload]);

  useEffect(() => {
    let live = true;
    let phase: StartupPhase = 'identity';
    resetClientState();
    const run = async () => {
      const result = await loadStartup({
        getIdentity: () => invoke('pavo_identity'),
        makeBackend: () => {
          phase = 'mailbox';
          if (live) setState((s) => ({ ...s, phase: 'mailbox' }));
          return createLocalBackend();
        },
      });
      if (result.identity) {
        const again = await invoke('pavo_identity');
        if (identitySub(again) !== result.identity.sub) throw new Error(IDENTITY_CHANGED_WHILE_LOADING);
      }
      if (!live) return;
      const { backend, mailbox, identity } = result;
      if (backend && mailbox) {
        backend.accountEmail = mailbox;
        useAuthStore.getState().adoptLocalBackend(backend, mailbox);
      }
      setState({ ready: true, identity, error: '', phase, accountSyncMessage: backend?.accountSyncMessage ?? null });
    };
    run().catch((error: unknown) => {
      if (!live) return;
      console.error('PAVO Mail startup failed', error);
      setState((s) => ({ ...s, ready: false, error: STARTUP_ERRORS[phase] }));
    });
    return () => {
      live = false;
    };
  }, [counter]);

  return { ...state, reload };
}
