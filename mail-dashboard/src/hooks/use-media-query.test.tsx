import { renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useUIStore } from '../stores/ui-store';
import { useDeviceType } from './use-media-query';

function screenOf(width: number) {
  window.matchMedia = ((query: string) => {
    const min = /min-width: (\d+)px/.exec(query);
    const max = /max-width: (\d+)px/.exec(query);
    const matches = (!min || width >= Number(min[1])) && (!max || width <= Number(max[1]));
    return { matches, addEventListener: () => {}, removeEventListener: () => {} };
  }) as unknown as typeof window.matchMedia;
}

describe('useDeviceType', () => {
  it.each([
    [500, undefined, [true, false, false]],
    [800, undefined, [false, true, false]],
    [1300, undefined, [false, false, true]],
    [1300, 900, [true, false, false]],
    [500, 1024, [false, false, true]],
  ])('window %i, given width %s', (windowWidth, given, flags) => {
    screenOf(windowWidth);
    const { result } = renderHook(() => useDeviceType(given));
    expect([result.current.isMobile, result.current.isTablet, result.current.isDesktop]).toEqual(flags);
    expect([useUIStore.getState().isMobile, useUIStore.getState().isTablet, useUIStore.getState().isDesktop]).toEqual(flags);
  });
});
