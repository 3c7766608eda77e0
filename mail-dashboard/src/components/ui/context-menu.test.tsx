import { describe, expect, it } from 'vitest';
import { submenuPlacement } from './context-menu';

describe('submenu placement', () => {
  const window720 = { width: 1100, height: 720 };
  it.each<[string, { top: number; right: number }, number, { width: number; height: number }, ReturnType<typeof submenuPlacement>]>([
    ['room below: beside the item, to the right', { top: 100, right: 400 }, 250, window720, { toLeft: false, top: 0, maxHeight: 300 }],
    ['near the bottom: moved up to end 10 px above the edge', { top: 600, right: 400 }, 250, window720, { toLeft: false, top: -140, maxHeight: 300 }],
    ['taller than the cap: the cap counts', { top: 650, right: 400 }, 900, window720, { toLeft: false, top: -240, maxHeight: 300 }],
    ['near the right edge: to the left', { top: 100, right: 950 }, 100, window720, { toLeft: true, top: 0, maxHeight: 300 }],
    ['a window lower than the panel: as high as the window allows, from 10 px', { top: 150, right: 400 }, 280, { width: 800, height: 200 }, { toLeft: false, top: -140, maxHeight: 180 }],
  ])('%s', (_name, item, height, viewport, expected) => {
    const placed = submenuPlacement(item, height, viewport);
    expect(placed).toEqual(expected);
    const shown = Math.min(height, placed.maxHeight);
    expect(item.top + placed.top).toBeGreaterThanOrEqual(10);
    expect(item.top + placed.top + shown).toBeLessThanOrEqual(viewport.height - 10);
  });
});
