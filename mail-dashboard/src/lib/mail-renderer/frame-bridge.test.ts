import { describe, expect, it } from 'vitest';
import { FrameHeight, MAX_CHASED_GROWTHS, MAX_FRAME_HEIGHT } from './frame-bridge';

/** Feeds measured heights ([height, justGrown]) and returns the heights given to the frame. */
const feed = (steps: [number, boolean][]) => {
  const sizing = new FrameHeight();
  const given = steps.map(([height, justGrown]) => sizing.next(height, justGrown));
  return { given, settled: sizing.settled };
};

describe('the frame height', () => {
  it('follows a document that grows and shrinks by itself (images, reflow)', () => {
    expect(feed([[120, false], [480, false], [480, false], [300, false], [900, true]])).toEqual({ given: [120, 480, null, 300, 900], settled: false });
  });

  it('stops following a document that grows each time right after the frame grew', () => {
    const steps: [number, boolean][] = [[700, false]];
    for (let i = 1; i <= 40; i++) steps.push([Math.round(700 * 1.1 ** i), true]);
    const { given, settled } = feed(steps);
    expect(settled).toBe(true);
    const heights = given.filter((h): h is number => h !== null);
    expect(heights).toHaveLength(MAX_CHASED_GROWTHS);
    expect(Math.max(...heights)).toBeLessThan(700 * 1.1 ** MAX_CHASED_GROWTHS);
    expect(given.slice(MAX_CHASED_GROWTHS)).toEqual(Array(41 - MAX_CHASED_GROWTHS).fill(null));
  });

  it('a growth of its own in between starts the count again', () => {
    const steps: [number, boolean][] = [];
    for (let i = 1; i <= 40; i++) steps.push([i * 100, i % 5 !== 0]);
    expect(feed(steps).settled).toBe(false);
  });

  it('is never taller than the limit', () => {
    expect(feed([[500, false], [MAX_FRAME_HEIGHT * 3, false], [MAX_FRAME_HEIGHT * 4, false]])).toEqual({ given: [500, MAX_FRAME_HEIGHT, null], settled: true });
  });
});
