import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export type Theme = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export interface ThemeState {
  theme: Theme;
  resolvedTheme: ResolvedTheme;
  setTheme: (theme: Theme) => void;
  toggleTheme: () => void;
  initializeTheme: (target?: HTMLElement) => () => void;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';
let themeTarget: HTMLElement | null = null;

function systemTheme(): ResolvedTheme {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return 'light';
  return window.matchMedia(DARK_QUERY).matches ? 'dark' : 'light';
}

function resolve(theme: Theme): ResolvedTheme {
  return theme === 'system' ? systemTheme() : theme;
}

function apply(resolved: ResolvedTheme): void {
  if (!themeTarget) return;
  themeTarget.classList.remove(resolved === 'dark' ? 'light' : 'dark');
  themeTarget.classList.add(resolved);
  localStorage.setItem('theme-applied', resolved);
}

export const useThemeStore = create<ThemeState>()(
  persist(
    (set, get) => ({
      theme: 'system',
      resolvedTheme: 'light',
      setTheme: (theme) => {
        const resolvedTheme = resolve(theme);
        apply(resolvedTheme);
        set({ theme, resolvedTheme });
      },
      toggleTheme: () => {
        const current = get().theme;
        get().setTheme(current === 'light' ? 'dark' : current === 'dark' ? 'system' : 'light');
      },
      initializeTheme: (target) => {
        const element = target ?? document.documentElement;
        themeTarget = element;
        const resolvedTheme = resolve(get().theme ?? 'system');
        apply(resolvedTheme);
        set({ resolvedTheme });
        const query = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
        const onChange = () => {
          if (get().theme !== 'system') return;
          const next = resolve('system');
          apply(next);
          set({ resolvedTheme: next });
        };
        if (query?.addEventListener) query.addEventListener('change', onChange);
        else query?.addListener?.(onChange);
        return () => {
          if (query?.removeEventListener) query.removeEventListener('change', onChange);
          else query?.removeListener?.(onChange);
          if (themeTarget === element) themeTarget = null;
        };
      },
    }),
    {
      name: 'theme-storage',
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (state) => ({ theme: state.theme }) as ThemeState,
    },
  ),
);
