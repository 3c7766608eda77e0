// Follows what an AI agent working on the same daemon did: polls the daemon's feed of edits,
// switches the mail views to what it touched and says so in a small notice.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createLocalBackend } from '@mail-dashboard/lib/local-gui-backend';
import { useAuthStore } from '@mail-dashboard/stores/auth-store';
import { useEmailStore } from '@mail-dashboard/stores/email-store';
import {
  FOLLOW_STORAGE_KEY,
  NOTICE_LIFETIME_MS,
  followingEnabled,
  handleFollowEvent,
  startAiFollower,
  type AiNotice,
  type CursorCell,
  type FeedReply,
} from './ai-follow-logic';

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

async function fetchFeed(after: number): Promise<FeedReply> {
  const client = await createLocalBackend();
  return client.request('GET', `/v1/ai-follow?after=${after}`);
}

/** A notice that closes by itself `NOTICE_LIFETIME_MS` after it was last set. */
export function useTimedNotice<T>(): [T | null, (value: T | null) => void] {
  const [value, setValue] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const set = useCallback((next: T | null) => {
    clearTimeout(timer.current);
    setValue(next);
    if (next !== null) timer.current = setTimeout(() => setValue(null), NOTICE_LIFETIME_MS);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [value, set];
}

export type AiFollowNoticeProps = object;

export function AiFollowNotice(_props: AiFollowNoticeProps) {
  const client = useAuthStore((s) => s.client);
  const [notice, setNotice] = useTimedNotice<AiNotice>();
  // The cursor outlives client changes; a new identity mounts a new follower.
  const [cell] = useState<CursorCell>(() => ({ cursor: 0 }));

  useEffect(() => {
    if (!client) return undefined;
    const store = useEmailStore.getState;
    return startAiFollower({
      cell,
      fetchFeed: async (after) => {
        const reply = await fetchFeed(after);
        // The session check got through to the daemon (starting it again when it was down): a
        // list that failed while it was away loads again.
        void store().daemonReached(client);
        return reply;
      },
      handle: (event, count, alive) =>
        handleFollowEvent(
          event,
          count,
          {
            readStore: () => {
              const s = store();
              return { mailboxes: s.mailboxes, selectedMailbox: s.selectedMailbox, readingMessage: s.selectedEmail !== null };
            },
            enabled: () => followingEnabled(localStore()),
            selectMailbox: (id) => store().selectMailbox(id),
            fetchEmails: (id) => store().fetchEmails(client, id),
            fetchEmailContent: (id) => store().fetchEmailContent(client, id),
            refreshCurrentMailbox: () => store().refreshCurrentMailbox(client),
            showNotice: setNotice,
          },
          alive,
        ),
    });
  }, [client, cell, setNotice]);

  if (!notice || !client) return null;

  const show = async () => {
    const { mailboxId, messageId } = notice;
    if (mailboxId === null) return;
    try {
      const store = useEmailStore.getState();
      store.selectMailbox(mailboxId);
      await store.fetchEmails(client, mailboxId);
      if (messageId !== undefined) await useEmailStore.getState().fetchEmailContent(client, messageId);
    } catch (err) {
      console.warn('[ai-follow] showing the edit failed', err);
    }
    setNotice(null);
  };

  const stopFollowing = () => {
    try {
      localStore()?.setItem(FOLLOW_STORAGE_KEY, 'off');
    } catch {
      // Following stays on when the choice cannot be stored.
    }
    setNotice(null);
  };

  return (
    <div
      role="status"
      data-testid="ai-mail-follow-notice"
      className="fixed bottom-4 right-4 z-[1000] flex max-w-[min(28rem,calc(100vw-2rem))] items-center gap-3 rounded-lg bg-zinc-900 px-4 py-3 text-sm text-white shadow-xl"
    >
      <span className="min-w-0 flex-1 break-words">{notice.message}</span>
      {!notice.moved && notice.mailboxId !== null && (
        <button type="button" className="shrink-0 rounded-md bg-white/15 px-2.5 py-1 font-medium hover:bg-white/25" onClick={() => void show()}>
          보기
        </button>
      )}
      <button type="button" className="shrink-0 rounded-md px-2 py-1 text-white/80 hover:bg-white/15 hover:text-white" onClick={stopFollowing}>
        따라가기 끄기
      </button>
      <button type="button" aria-label="닫기" className="shrink-0 rounded-md px-1.5 text-lg leading-none text-white/70 hover:text-white" onClick={() => setNotice(null)}>
        ×
      </button>
    </div>
  );
}
