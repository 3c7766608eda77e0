import { useEffect } from 'react';
import { debug } from '../../lib/debug';
import type { LocalHttpMailBackend, StateChange } from '../../lib/local-http-mail-backend';
import { playNewMailSound } from '../../lib/new-mail-sound';
import { useEmailStore } from '../../stores/email-store';

const store = () => useEmailStore.getState();

// Timeline marks of the first load, read by the benchmark scripts.
export const MOUNT_MARK = 'mail-dashboard:mount';
export const FIRST_PAGE_MARK = 'mail-dashboard:first-page';

export function mark(name: string): void {
  try {
    performance.mark(name);
  } catch {
    // No timeline here.
  }
}

/**
 * First load of the signed-in client (identities, mailboxes with quota, then the selected
 * mailbox) and the inbox poll. The poll runs exactly while this screen shows a signed-in client:
 * it is started again when the screen comes back with mailboxes already loaded, and the push
 * flag is cleared whenever it stops.
 */
export function useMailLoading(isAuthenticated: boolean, client: LocalHttpMailBackend | null): void {
  const mailboxCount = useEmailStore((s) => s.mailboxes.length);

  useEffect(() => {
    if (!isAuthenticated || !client) return;
    let live = true;

    const startPoll = async () => {
      if (!live) return;
      client.onStateChange((notice: StateChange) => {
        void store()
          .handleStateChange(notice, client)
          .then(() => {
            // The mailbox list again, quietly, so the tree's counts follow mail that arrived.
            if (live && notice.changed[client.getAccountId()]?.Email) return store().refreshCounts(client);
          });
      });
      // The live indicator follows whether the daemon answers the poll (it goes grey while the
      // daemon is down or restarting, and green again once it answers).
      client.onPollResult?.((reached) => {
        if (!live) return;
        if (store().isPushConnected !== reached) store().setPushConnected(reached);
        // A list that failed while the daemon was away loads again now that it answers.
        if (reached) void store().daemonReached(client);
      });
      try {
        const started = await Promise.resolve(client.setupPushNotifications());
        if (!live) return;
        if (started) {
          store().setPushConnected(true);
          debug.log('[Push] Push notifications successfully enabled');
        } else {
          debug.log('[Push] Push notifications not available on this server');
        }
      } catch (err) {
        debug.log('[Push] Failed to setup push notifications:', err);
      }
    };

    if (mailboxCount === 0) {
      void (async () => {
        try {
          await store().fetchIdentities(client);
          await Promise.all([store().fetchMailboxes(client), store().fetchQuota(client)]);
          const { selectedMailbox } = store();
          if (selectedMailbox) await store().fetchEmails(client, selectedMailbox);
          else await store().fetchEmails(client);
          mark(FIRST_PAGE_MARK);
        } catch (err) {
          console.error('Error loading email data:', err);
          return;
        }
        await startPoll();
      })();
    } else {
      void startPoll();
    }

    return () => {
      live = false;
      client.closePushNotifications();
      client.onStateChange(null);
      client.onPollResult?.(null);
      if (store().isPushConnected) store().setPushConnected(false);
    };
  }, [isAuthenticated, client, mailboxCount]);
}

/** Plays the new-mail tone whenever the store announces a new message, then clears the notice. */
export function useNewMailSound(): void {
  const notice = useEmailStore((s) => s.newEmailNotification);
  useEffect(() => {
    if (!notice) return;
    playNewMailSound();
    debug.log('New email received:', notice.subject);
    store().clearNewEmailNotification();
  }, [notice]);
}
