import { useEffect, type ReactNode } from 'react';
import { useSettingsStore } from '../../stores/settings-store';
import { useThemeStore } from '../../stores/theme-store';

export interface ThemeProviderProps {
  /** Where the theme class and the settings' style tokens go; the document's root without one. */
  target?: HTMLElement | null;
  children?: ReactNode;
}

export function ThemeProvider({ target, children }: ThemeProviderProps) {
  useEffect(() => {
    const element = target ?? undefined;
    const stopTheme = useThemeStore.getState().initializeTheme(element);
    const stopStyles = useSettingsStore.getState().bindSettingsStyles(element);
    return () => {
      stopTheme();
      stopStyles();
    };
  }, [target]);
  return <>{children}</>;
}
