import { useCallback, useEffect, useRef, useState } from 'react';
import type { MouseEvent as ReactMouseEvent } from 'react';

export interface ContextMenuPosition {
  x: number;
  y: number;
}

export interface ContextMenuState<T> {
  isOpen: boolean;
  position: ContextMenuPosition;
  data: T | null;
}

/** Estimated size of the menu and the margin it keeps from the window's edges. */
export const CONTEXT_MENU_WIDTH = 200;
export const CONTEXT_MENU_HEIGHT = 320;
export const CONTEXT_MENU_MARGIN = 10;

/** Where the menu opens for a pointer at (x, y) in a window of the given size. */
export function placeContextMenu(x: number, y: number, width: number, height: number): ContextMenuPosition {
  let left = x;
  let top = y;
  if (left + CONTEXT_MENU_WIDTH > width - CONTEXT_MENU_MARGIN) left = width - CONTEXT_MENU_WIDTH - CONTEXT_MENU_MARGIN;
  if (top + CONTEXT_MENU_HEIGHT > height - CONTEXT_MENU_MARGIN) top = height - CONTEXT_MENU_HEIGHT - CONTEXT_MENU_MARGIN;
  return { x: Math.max(CONTEXT_MENU_MARGIN, left), y: Math.max(CONTEXT_MENU_MARGIN, top) };
}

type PointerEventLike = Pick<MouseEvent, 'clientX' | 'clientY' | 'preventDefault' | 'stopPropagation'> | ReactMouseEvent;

export function useContextMenu<T>() {
  const [state, setState] = useState<ContextMenuState<T>>({ isOpen: false, position: { x: 0, y: 0 }, data: null });
  const menuRef = useRef<HTMLDivElement>(null);

  const openContextMenu = useCallback((event: PointerEventLike, data: T) => {
    event.preventDefault();
    event.stopPropagation();
    setState({ isOpen: true, position: placeContextMenu(event.clientX, event.clientY, window.innerWidth, window.innerHeight), data });
  }, []);

  // Closing keeps the data, so the menu stays mounted but hidden.
  const closeContextMenu = useCallback(() => setState((s) => (s.isOpen ? { ...s, isOpen: false } : s)), []);

  useEffect(() => {
    if (!state.isOpen) return;
    const inside = (target: EventTarget | null) => target instanceof Node && menuRef.current?.contains(target) === true;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeContextMenu();
    };
    const onPress = (e: MouseEvent) => {
      if (!inside(e.target)) closeContextMenu();
    };
    // A long submenu scrolls inside the menu; that scroll leaves it open.
    const onScroll = (e: Event) => {
      if (!inside(e.target)) closeContextMenu();
    };
    // From the next turn on, so the press that opened the menu does not close it again.
    const timer = setTimeout(() => {
      document.addEventListener('keydown', onKey);
      document.addEventListener('mousedown', onPress);
      document.addEventListener('scroll', onScroll, true);
      window.addEventListener('blur', closeContextMenu);
    }, 0);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('blur', closeContextMenu);
    };
  }, [state.isOpen, closeContextMenu]);

  return { ...state, openContextMenu, closeContextMenu, menuRef };
}
