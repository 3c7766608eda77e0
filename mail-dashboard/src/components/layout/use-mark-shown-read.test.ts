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

  it('reads the delay when a message is shown, not when the hook started', async () => {
    const { markRead, rerender } = setup(-1);
    useSettingsStore.setState({ markAsReadDelay: 0 });
    rerender({ email: unreadB });
    await vi.advanceTimersByTimeAsync(0);
    expect(markRead.mock.calls).toEqual([['b']]);
  });
});
