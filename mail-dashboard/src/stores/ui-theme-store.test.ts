import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useThemeStore } from './theme-store';
import { useUIStore } from './ui-store';

type Listener = () => void;

function fakeMatchMedia(dark: boolean) {
  const listeners = new Set<Listener>();
  const list = {
    matches: dark,
    addEventListener: (_: string, l: Listener) => listeners.add(l),
    removeEventListener: (_: string, l: Listener) => listeners.delete(l),
  };
  window.matchMedia = (() => list) as unknown as typeof window.matchMedia;
  return {
    set(next: boolean) {
      list.matches = next;
      listeners.forEach((l) => l());
    },
    listeners,
  };
}

describe('theme store', () => {
  let cleanup: () => void = () => {};
  beforeEach(() => localStorage.clear());
  afterEach(() => cleanup());

  it('follows the system scheme while the theme is "system", and only then', () => {
    const media = fakeMatchMedia(false);
    const root = document.createElement('div');
    useThemeStore.setState({ theme: 'system' });
    cleanup = useThemeStore.getState().initializeTheme(root);
    expect([root.className, localStorage.getItem('theme-applied')]).toEqual(['light', 'light']);
    media.set(true);
    expect([root.className, useThemeStore.getState().resolvedTheme, localStorage.getItem('theme-applied')]).toEqual(['dark', 'dark', 'dark']);
    useThemeStore.getState().setTheme('light');
    media.set(false);
    media.set(true);
    expect(root.className).toBe('light');
    cleanup();
    expect(media.listeners.size).toBe(0);
  });

  it.each([
    ['system', 'light'],
    ['light', 'dark'],
    ['dark', 'system'],
  ] as const)('toggles %s to %s', (from, to) => {
    fakeMatchMedia(false);
    useThemeStore.setState({ theme: from });
    useThemeStore.getState().toggleTheme();
    expect(useThemeStore.getState().theme).toBe(to);
    expect(JSON.parse(localStorage.getItem('theme-storage')!)).toEqual({ state: { theme: to }, version: 0 });
  });
});

describe('UI store', () => {
  beforeEach(() => useUIStore.setState(useUIStore.getInitialState(), true));

  it.each([
    ['desktop: back changes nothing', [false, false, true], 'list', { activeView: 'list', sidebarOpen: false }],
    ['mobile list: back opens the sidebar', [true, false, false], 'list', { activeView: 'list', sidebarOpen: true }],
    ['mobile viewer: back returns to the list', [true, false, false], 'viewer', { activeView: 'list', sidebarOpen: false }],
  ] as const)('%s', (_name, device, view, expected) => {
    useUIStore.getState().setDeviceType(device[0], device[1], device[2]);
    useUIStore.getState().setActiveView(view);
    useUIStore.getState().goBack();
    expect({ activeView: useUIStore.getState().activeView, sidebarOpen: useUIStore.getState().sidebarOpen }).toEqual(expected);
  });
});
