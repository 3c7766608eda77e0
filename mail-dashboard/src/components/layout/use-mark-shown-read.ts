import { useEffect, useRef } from 'react';
import { debug } from '../../lib/debug';
import type { Email } from '../../lib/local-http-mail-map';
import { useSettingsStore } from '../../stores/settings-store';

export interface MarkShownReadInput {
  email: Pick<Email, 'id' | 'keywords'> | null;
  hasClient: boolean;
  /** Marks the message read; failures are the store's to record. */
  markRead: (id: string) => Promise<void> | void;
}

/**
 * Marks the shown message read after the configured delay (0 at once, -1 never). The timer
 * belongs to one shown message: showing another or leaving the screen cancels it.
 */
export function useMarkShownRead({ email, hasClient, markRead }: MarkShownReadInput): void {
  const latest = useRef({ email, hasClient, markRead });
  useEffect(() => {
    latest.current = { email, hasClient, markRead };
  });
  const id = email?.id ?? null;
  // The timer of the message shown last, until it fires or is cancelled.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (pending.current !== null) {
      debug.log('[Mark as Read] Clearing previous timeout');
      clearTimeout(pending.current);
      pending.current = null;
    }
    const { email: shown, hasClient: connected, markRead: mark } = latest.current;
    if (!id || !shown || !connected || shown.keywords?.$seen === true) return;
    const run = () => {
      void Promise.resolve()
        .then(() => mark(id))
        .catch(() => undefined);
    };
    const delay = useSettingsStore.getState().markAsReadDelay;
    debug.log('[Mark as Read] Delay setting:', delay, 'ms for email:', id);
    if (delay === -1) {
      debug.log('[Mark as Read] Never mode - email will stay unread');
      return;
    }
    if (delay === 0) {
      debug.log('[Mark as Read] Instant mode - marking as read now');
      run();
      return;
    }
    debug.log('[Mark as Read] Delayed mode - will mark as read in', delay, 'ms');
    const timer = setTimeout(() => {
      pending.current = null;
      debug.log('[Mark as Read] Timeout fired - marking as read now');
      run();
    }, delay);
    pending.current = timer;
    return () => {
      // Nothing to cancel once the timer has fired.
      if (pending.current !== timer) return;
      debug.log('[Mark as Read] Cleanup - clearing timeout');
      clearTimeout(timer);
    };
  }, [id]);
}
