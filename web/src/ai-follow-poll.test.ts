import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Mailbox } from '@mail-dashboard/lib/local-http-mail-map';
import { handleFollowEvent, startAiFollower, type AiFollowEvent, type CursorCell, type FeedReply, type FollowActions } from './ai-follow-logic';

const mailbox = (id: string, name = id) => ({ id, name, sortOrder: 0 }) as Mailbox;

function actions(over: Partial<FollowActions> = {}, reading = false) {
  const calls: string[] = [];
  const base: FollowActions = {
    readStore: () => ({ mailboxes: [mailbox('INBOX'), mailbox('Archive'), mailbox('Drafts')], selectedMailbox: 'INBOX', readingMessage: reading }),
    enabled: () => true,
    selectMailbox: (id) => calls.push(`select ${id}`),
    fetchEmails: async (id) => calls.push(`fetch ${id}`),
    fetchEmailContent: async (id) => calls.push(`open ${id}`),
    refreshCurrentMailbox: async () => calls.push('refresh'),
    showNotice: (n) => calls.push(`notice ${JSON.stringify(n)}`),
  };
  return { calls, actions: { ...base, ...over } };
}

describe('handling an edit', () => {
  it('switches to the archive for three events, the last archiving two', async () => {
    const { calls, actions: a } = actions();
    await handleFollowEvent({ action: 'archive', count: 2, dest: 'Archive' }, 3, a, () => true);
    expect(calls).toEqual(['select Archive', 'fetch Archive', `notice ${JSON.stringify({ message: 'AI가 메일 2통을 보관함으로 옮겼습니다 외 2건', mailboxId: 'Archive', moved: true })}`]);
  });

  it('only refreshes while a message is read, offering the folder', async () => {
    const { calls, actions: a } = actions({}, true);
    await handleFollowEvent({ action: 'archive', count: 2, dest: 'Archive' }, 1, a, () => true);
    expect(calls).toEqual(['refresh', `notice ${JSON.stringify({ message: 'AI가 메일 2통을 보관함으로 옮겼습니다', mailboxId: 'Archive', moved: false })}`]);
  });

  it('opens the drafts folder and the one saved draft', async () => {
    const { calls, actions: a } = actions();
    await handleFollowEvent({ action: 'draft', ids: ['d1'] }, 1, a, () => true);
    expect(calls.slice(0, 3)).toEqual(['select Drafts', 'fetch Drafts', 'open d1']);
  });

  it('does nothing while following is off', async () => {
    const { calls, actions: a } = actions({ enabled: () => false });
    await handleFollowEvent({ action: 'archive', dest: 'Archive' }, 1, a, () => true);
    expect(calls).toEqual([]);
  });

  it('stops selecting, loading and noticing once the follower stopped during a load', async () => {
    let live = true;
    const { calls, actions: a } = actions({
      fetchEmails: async (id) => {
        calls.push(`fetch ${id}`);
        live = false;
      },
    });
    await handleFollowEvent({ action: 'draft', ids: ['d1'] }, 1, a, () => live);
    expect(calls).toEqual(['select Drafts', 'fetch Drafts']);

    const late = actions({
      refreshCurrentMailbox: async () => {
        live = false;
      },
    });
    live = true;
    await handleFollowEvent({ action: 'move', dest: 'Nowhere' }, 1, late.actions, () => live);
    expect(late.calls).toEqual([]);
  });
});

describe('the feed poll', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  type Handled = { event: AiFollowEvent; count: number };

  function feed(replies: FeedReply[]) {
    const asked: number[] = [];
    const fetchFeed = vi.fn(async (after: number) => {
      asked.push(after);
      return replies.shift() ?? { status: 200, json: { cursor: after, events: [] } };
    });
    return { asked, fetchFeed };
  }

  it('first reply only stores the cursor; later replies hand over their last event and its count', async () => {
    const cell: CursorCell = { cursor: 0 };
    const handled: Handled[] = [];
    const five = Array.from({ length: 5 }, () => ({ action: 'archive' }));
    const { asked, fetchFeed } = feed([
      { status: 200, json: { cursor: 5, events: five } },
      { status: 200, json: { cursor: 7, events: [{ action: 'spam' }, { action: 'delete', count: 3 }] } },
    ]);
    const stop = startAiFollower({ cell, fetchFeed, handle: async (event, count) => void handled.push({ event, count }) });
    await vi.advanceTimersByTimeAsync(0);
    expect(cell.cursor).toBe(5);
    expect(handled).toEqual([]);
    await vi.advanceTimersByTimeAsync(2_999);
    expect(asked).toEqual([0]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual([0, 5]);
    expect(cell.cursor).toBe(7);
    expect(handled).toEqual([{ event: { action: 'delete', count: 3 }, count: 2 }]);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(asked).toEqual([0, 5]);
  });

  it('still advances the cursor when following is off, showing nothing', async () => {
    const cell: CursorCell = { cursor: 4 };
    const { calls, actions: a } = actions({ enabled: () => false });
    const { fetchFeed } = feed([{ status: 200, json: { cursor: 6, events: [{ action: 'archive', dest: 'Archive' }] } }]);
    const stop = startAiFollower({ cell, fetchFeed, handle: (event, count, alive) => handleFollowEvent(event, count, a, alive) });
    await vi.advanceTimersByTimeAsync(0);
    stop();
    expect(cell.cursor).toBe(6);
    expect(calls).toEqual([]);
  });

  it('ignores replies that are not 200 objects and logs failures, polling on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const cell: CursorCell = { cursor: 3 };
    const replies: (FeedReply | Error)[] = [{ status: 500, json: { cursor: 9 } }, { status: 200, json: [1] }, new Error('refused')];
    const fetchFeed = vi.fn(async () => {
      const next = replies.shift();
      if (next instanceof Error) throw next;
      return next ?? { status: 200, json: { cursor: 3, events: [] } };
    });
    const stop = startAiFollower({ cell, fetchFeed, handle: async () => {} });
    await vi.advanceTimersByTimeAsync(6_000);
    expect(cell.cursor).toBe(3);
    expect(warn).toHaveBeenCalledWith('[ai-follow] poll failed', expect.any(Error));
    await vi.advanceTimersByTimeAsync(3_000);
    expect(fetchFeed).toHaveBeenCalledTimes(4);
    stop();
    warn.mockRestore();
  });

  it('waits for a slow poll and its handling before scheduling the next', async () => {
    const cell: CursorCell = { cursor: 1 };
    let release!: () => void;
    const handle = vi.fn(() => new Promise<void>((resolve) => (release = resolve)));
    const { fetchFeed } = feed([{ status: 200, json: { cursor: 2, events: [{}] } }]);
    const stop = startAiFollower({ cell, fetchFeed, handle });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fetchFeed).toHaveBeenCalledTimes(1);
    release();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(fetchFeed).toHaveBeenCalledTimes(2);
    stop();
  });

  it('a reply arriving after the stop neither moves the cursor nor handles anything', async () => {
    const cell: CursorCell = { cursor: 1 };
    let answer!: (reply: FeedReply) => void;
    const fetchFeed = vi.fn(() => new Promise<FeedReply>((resolve) => (answer = resolve)));
    const handle = vi.fn(async () => {});
    const stop = startAiFollower({ cell, fetchFeed, handle });
    await vi.advanceTimersByTimeAsync(0);
    stop();
    answer({ status: 200, json: { cursor: 8, events: [{ action: 'archive' }] } });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(cell.cursor).toBe(1);
    expect(handle).not.toHaveBeenCalled();
    expect(fetchFeed).toHaveBeenCalledTimes(1);
  });
});
