import { useEffect } from 'react';
import type { Email } from '../../lib/local-http-mail-map';
import { useSettingsStore } from '../../stores/settings-store';

/** Cards open at first: the first message and every unread one. */
export function initialExpanded(emails: Email[]): Set<string> {
  const ids = new Set<string>();
  if (emails.length > 0) ids.add(emails[0].id);
  for (const e of emails) if (e.keywords?.$seen !== true) ids.add(e.id);
  return ids;
}

/**
 * Marks a card's unread message read while the card is open, after the configured delay
 * (-1: never, 0: at once). Closing the card or another message cancels a pending mark.
 */
export function useMarkReadWhenExpanded(email: Email, expanded: boolean, onMarkAsRead?: (emailId: string, read: boolean) => void): void {
  const unread = email.keywords?.$seen !== true;
  const id = email.id;
  useEffect(() => {
    if (!expanded || !unread || !onMarkAsRead) return;
    const delay = useSettingsStore.getState().markAsReadDelay;
    if (delay === -1) return;
    if (delay === 0) {
      onMarkAsRead(id, true);
      return;
    }
    const timer = setTimeout(() => onMarkAsRead(id, true), delay);
    return () => clearTimeout(timer);
  }, [expanded, unread, id, onMarkAsRead]);
}
