import { renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useSettingsStore } from '../../stores/settings-store';
import { emailRecord } from '../../testing/records';
import { useMarkShownRead } from './use-mark-shown-read';

const unreadA = emailRecord('a');
const unreadB = emailRecord('b');

function setup(delay: number, first = unreadA, hasClient = true) {
  useSettingsStore.setState({ markAsReadDelay: delay });
  const markRead = vi.fn();
  const hook = renderHook((p: { email: typeof unreadA | null }) => useMarkShownRead({ email: p.email, hasClient, markRead }), { initialProps: { email: first } });
  return { markRead, ...hook };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  useSettingsStore.setState({ markAsReadDelay: 0 });
});

describe('marking the shown message read', () => {
  it('with delay 0 marks at once', async () => {
    const { markRead } = setup(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(markRead.mock.calls).toEqual([['a']]);
  });

  it('with delay 3000, switching within three seconds leaves the first unread; staying marks the second', async () => {
    const { markRead, rerender } = setup(3000);
    await vi.advanceTimersByTimeAsync(2999);
    rerender({ email: unreadB });
    await vi.advanceTimersByTimeAsync(2999);
    expect(markRead).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(markRead.mock.calls).toEqual([['b']]);
  });

  it('with delay 3000 and the screen left before it fires, marks nothing', async () => {
    const { markRead, unmount } = setup(3000);
    unmount();
    await vi.advanceTimersByTimeAsync(5000);
    expect(markRead).not.toHaveBeenCalled();
  });

  it('with delay -1 never marks', async () => {
    const { markRead, rerender } = setup(-1);
    rerender({ email: unreadB });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(markRead).not.toHaveBeenCalled();
  });

  it.each([
    ['a message already read', emailRecord('r', { keywords: { $seen: true } }), true],
    ['no client', unreadA, false],
  ])('makes no call for %s', async (_name, email, hasClient) => {
    const { markRead } = setup(0, email, hasClient);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(markRead).not.toHaveBeenCalled();
  });

  it('in debug mode says when a pending timer is cancelled, and not once it has fired', async () => {
    useSettingsStore.setState({ debugMode: true });
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const cancelLines = () =>
      log.mock.calls.map((c) => c[1]).filter((line) => line === '[Mark as Read] Clearing previous timeout' || line === '[Mark as Read] Cleanup - clearing timeout');
    try {
      const { markRead, rerender, unmount } = setup(3000);
      await vi.advanceTimersByTimeAsync(1000);
      rerender({ email: unreadB });
      expect(cancelLines()).toEqual(['[Mark as Read] Cleanup - clearing timeout', '[Mark as Read] Clearing previous timeout']);
      log.mockClear();
      await vi.advanceTimersByTimeAsync(3000);
      expect(markRead.mock.calls).toEqual([['b']]);
      rerender({ email: emailRecord('c') });
      expect(cancelLines()).toEqual([]);
      log.mockClear();
      unmount();
      expect(cancelLines()).toEqual(['[Mark as Read] Cleanup - clearing timeout']);
    } finally {
      log.mockRestore();
      useSettingsStore.setState({ debugMode: false });
    }
  });

  it('reads the delay when a message is shown, not when the hook started', async () => {
    const { markRead, rerender } = setup(-1);
    useSettingsStore.setState({ markAsReadDelay: 0 });
    rerender({ email: unreadB });
    await vi.advanceTimersByTimeAsync(0);
    expect(markRead.mock.calls).toEqual([['b']]);
  });

  it.each<[string, string | null]>([
    ['moved to another mailbox', 'Trash'],
    ['taken out of the list', null],
  ])('with delay 3000 and the shown message %s before it fires, marks nothing', async (_name, place) => {
    useSettingsStore.setState({ markAsReadDelay: 3000 });
    const markRead = vi.fn();
    const { rerender } = renderHook((p: { place: string | null }) => useMarkShownRead({ email: unreadA, place: p.place, hasClient: true, markRead }), {
      initialProps: { place: 'INBOX' as string | null },
    });
    await vi.advanceTimersByTimeAsync(1000);
    rerender({ place });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(markRead).not.toHaveBeenCalled();
    // Listed there again while still shown: the same showing, nothing starts again.
    rerender({ place: 'INBOX' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(markRead).not.toHaveBeenCalled();
  });
});

describe('a message shown before it is listed', () => {
  it.each<[string, (string | null)[], string[][]]>([
    ['listed later (more loaded, list refreshed)', [null, 'INBOX'], [['a']]],
    ['listed later, then moved to another mailbox', [null, 'INBOX', 'Trash'], []],
    ['listed later, then taken out of the list', [null, 'INBOX', null], []],
  ])('with delay 3000, %s', async (_name, places, calls) => {
    useSettingsStore.setState({ markAsReadDelay: 3000 });
    const markRead = vi.fn();
    const { rerender } = renderHook((p: { place: string | null }) => useMarkShownRead({ email: unreadA, place: p.place, hasClient: true, markRead }), {
      initialProps: { place: places[0] },
    });
    for (const place of places.slice(1)) {
      await vi.advanceTimersByTimeAsync(500);
      rerender({ place });
    }
    await vi.advanceTimersByTimeAsync(10_000);
    expect(markRead.mock.calls).toEqual(calls);
  });
});
