// Watches the signed-in identity while the gate is ready: every 15 s, on window focus and when
// the page becomes visible it asks the shell again; another `sub` resets everything and reloads.
import { useEffect, useRef } from 'react';
import { invoke } from './shims/core';
import { identitySub, resetClientState } from '@mail-dashboard/lib/local-gui-backend';

export const IDENTITY_WATCH_INTERVAL_MS = 15_000;

export function useIdentityWatch(armed: boolean, sub: string | undefined, reload: () => void): void {
  // One check at a time, across re-arming too.
  const running = useRef(false);
  const reloadRef = useRef(reload);
  useEffect(() => {
    reloadRef.current = reload;
  }, [reload]);

  useEffect(() => {
    if (!armed) return;
    let active = true;
    const check = async () => {
      if (running.current) return;
      running.current = true;
      try {
        const answer = await invoke('pavo_identity');
        if (active && identitySub(answer) !== sub) {
          resetClientState();
          reloadRef.current();
        }
      } catch (error) {
        console.warn('PAVO identity check unavailable; will retry', error);
      } finally {
        running.current = false;
      }
    };
    const onFocus = () => void check();
    const onVisibility = () => {
      if (document.visibilityState === 'visible') void check();
    };
    const timer = setInterval(onFocus, IDENTITY_WATCH_INTERVAL_MS);
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      active = false;
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [armed, sub]);
}
