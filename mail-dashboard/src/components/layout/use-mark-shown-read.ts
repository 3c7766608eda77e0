import { useEffect, useRef } from 'react';
import { debug } from '../../lib/debug';
import type { Email } from '../../lib/local-http-mail-map';
import { useSettingsStore } from '../../stores/settings-store';

export interface MarkShownReadInput {
  email: Pick<Email, 'id' | 'keywords'> | null;
  /**
   * Where the shown message is listed (`listedPlace`), null when it is not in the list. A timer
   * started for it is cancelled when the message leaves the place where it was listed (moved,
   * archived, deleted), where asking for it would only fail; a message shown before it was listed
   * keeps its timer when it first shows up in the list.
   */
  place?: string | null;
  hasClient: boolean;
  /** Marks the message read; failures are the store's to record. */
  markRead: (id: string) => Promise<void> | void;
}

/** Where a message is listed: the keys of its listed copy's mailboxes, or null when it is not listed. */
export function listedPlace(emails: readonly Pick<Email, 'id' | 'mailboxIds'>[], id: string | undefined): string | null {
  if (id === undefined) return null;
  const listed = emails.find((e) => e.id === id);
  return listed ? Object.keys(listed.mailboxIds ?? {}).sort().join('\n') : null;
}

/**
 * Marks the shown message read after the configured delay (0 at once, -1 never). The timer
 * belongs to one shown message where it is listed: showing another, the message leaving the list
 * or leaving the screen cancels it.
 */
export function useMarkShownRead({ email, place, hasClient, markRead }: MarkShownReadInput): void {
  const latest = useRef({ email, place, hasClient, markRead });
  useEffect(() => {
    latest.current = { email, place, hasClient, markRead };
  });
  const id = email?.id ?? null;
  // The timer of the message shown last, until it fires or is cancelled, and where it was listed.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const armedPlace = useRef<string | null | undefined>(undefined);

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
    armedPlace.current = latest.current.place;
    return () => {
      // Nothing to cancel once the timer has fired.
      if (pending.current !== timer) return;
      debug.log('[Mark as Read] Cleanup - clearing timeout');
      clearTimeout(timer);
    };
  }, [id]);

  useEffect(() => {
    if (pending.current === null || place === armedPlace.current) return;
    if (armedPlace.current === null) {
      // Shown before it was listed (opened ahead of the page that lists it): where it is listed
      // now is where it has to stay.
      armedPlace.current = place;
      return;
    }
    debug.log('[Mark as Read] The message left the list - clearing timeout');
    clearTimeout(pending.current);
    pending.current = null;
  }, [place]);
}
