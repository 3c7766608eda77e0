import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { placeContextMenu, useContextMenu } from './use-context-menu';

describe('placeContextMenu', () => {
  it.each([
    [[1250, 790], { x: 1070, y: 470 }],
    [[100, 100], { x: 100, y: 100 }],
    [[3, 2], { x: 10, y: 10 }],
    [[1071, 471], { x: 1070, y: 470 }],
    [[1070, 470], { x: 1070, y: 470 }],
  ])('a press at %o in 1280 × 800 opens at %o', ([x, y], position) => {
    expect(placeContextMenu(x, y, 1280, 800)).toEqual(position);
  });
});

describe('useContextMenu', () => {
  afterEach(() => vi.useRealTimers());

  const press = (x: number, y: number) => ({ clientX: x, clientY: y, preventDefault: vi.fn(), stopPropagation: vi.fn() });

  it('opens for the message, suppresses the browser menu and closes on Escape from the next turn on', () => {
    vi.useFakeTimers();
    Object.assign(window, { innerWidth: 1280, innerHeight: 800 });
    const { result } = renderHook(() => useContextMenu<string>());
    const event = press(1250, 790);
    act(() => result.current.openContextMenu(event, 'm1'));
    expect(event.preventDefault).toHaveBeenCalled();
    expect(event.stopPropagation).toHaveBeenCalled();
    expect(result.current).toMatchObject({ isOpen: true, data: 'm1', position: { x: 1070, y: 470 } });
    act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(result.current.isOpen).toBe(true);
    act(() => void vi.advanceTimersByTime(0));
    act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(result.current.isOpen).toBe(false);
    expect(result.current.data).toBe('m1');
  });

  it.each([
    ['a press outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['a scroll', () => document.body.dispatchEvent(new Event('scroll'))],
    ['the window losing focus', () => window.dispatchEvent(new Event('blur'))],
  ])('closes on %s', (_name, fire) => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useContextMenu<string>());
    act(() => result.current.openContextMenu(press(5, 5), 'm1'));
    act(() => void vi.advanceTimersByTime(0));
    act(() => void fire());
    expect(result.current.isOpen).toBe(false);
  });
});
