import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export type FontSize = 'small' | 'medium' | 'large';
export type ListDensity = 'compact' | 'regular' | 'comfortable';
export type DeleteAction = 'trash' | 'permanent';
export type ExternalContentPolicy = 'ask' | 'block' | 'allow';

export interface Settings {
  fontSize: FontSize;
  listDensity: ListDensity;
  animationsEnabled: boolean;
  dateFormat: string;
  timeFormat: string;
  firstDayOfWeek: number;
  markAsReadDelay: number;
  deleteAction: DeleteAction;
  showPreview: boolean;
  emailsPerPage: number;
  externalContentPolicy: ExternalContentPolicy;
  autoSaveDraftInterval: number;
  sendConfirmation: boolean;
  defaultReplyMode: string;
  sessionTimeout: number;
  debugMode: boolean;
}

export const DEFAULT_SETTINGS: Readonly<Settings> = {
  fontSize: 'medium',
  listDensity: 'regular',
  animationsEnabled: true,
  dateFormat: 'regional',
  timeFormat: '24h',
  firstDayOfWeek: 1,
  markAsReadDelay: 0,
  deleteAction: 'trash',
  showPreview: true,
  emailsPerPage: 50,
  externalContentPolicy: 'ask',
  autoSaveDraftInterval: 60000,
  sendConfirmation: false,
  defaultReplyMode: 'reply',
  sessionTimeout: 0,
  debugMode: false,
};

export const SETTING_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof Settings)[];

export const FONT_SIZES: Record<FontSize, string> = { small: '14px', medium: '16px', large: '18px' };
export const LIST_HEIGHTS: Record<ListDensity, string> = { compact: '32px', regular: '48px', comfortable: '64px' };
export const EMAILS_PER_PAGE_CHOICES = [25, 50, 100] as const;
export const MARK_AS_READ_CHOICES = [0, 3000, 5000, -1] as const;

const oneOf =
  <T>(values: readonly T[]) =>
  (v: unknown): v is T =>
    values.includes(v as T);
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isText = (v: unknown): v is string => typeof v === 'string';
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

// What an imported settings file may hold for each key; anything else is ignored.
const IMPORT_CHECKS: { [K in keyof Settings]: (v: unknown) => boolean } = {
  fontSize: oneOf(Object.keys(FONT_SIZES)),
  listDensity: oneOf(Object.keys(LIST_HEIGHTS)),
  animationsEnabled: isBool,
  dateFormat: isText,
  timeFormat: isText,
  firstDayOfWeek: (v) => isCount(v) && v <= 6,
  markAsReadDelay: oneOf<number>(MARK_AS_READ_CHOICES),
  deleteAction: oneOf(['trash', 'permanent']),
  showPreview: isBool,
  emailsPerPage: oneOf<number>(EMAILS_PER_PAGE_CHOICES),
  externalContentPolicy: () => true,
  autoSaveDraftInterval: isCount,
  sendConfirmation: isBool,
  defaultReplyMode: isText,
  sessionTimeout: isCount,
  debugMode: isBool,
};

export interface SettingsState extends Settings {
  [extra: string]: unknown;
  updateSetting: <K extends keyof Settings>(key: K | string, value: K extends keyof Settings ? Settings[K] : unknown) => void;
  resetToDefaults: () => void;
  exportSettings: () => string;
  importSettings: (text: string) => boolean;
  bindSettingsStyles: (target?: HTMLElement) => () => void;
}

let styleTarget: HTMLElement | null = null;

function writeStyles(s: Settings): void {
  if (!styleTarget) return;
  const style = styleTarget.style;
  const font = FONT_SIZES[s.fontSize];
  if (font) style.setProperty('--font-size-base', font);
  const height = LIST_HEIGHTS[s.listDensity];
  if (height) style.setProperty('--list-item-height', height);
  if (s.animationsEnabled) style.removeProperty('--transition-duration');
  else style.setProperty('--transition-duration', '0s');
}

function pickSettings(state: Settings): Settings {
  const out = {} as Record<string, unknown>;
  for (const key of SETTING_KEYS) out[key] = state[key];
  return out as unknown as Settings;
}

export const useSettingsStore = create<SettingsState>()(
  persist(
    (set, get) => ({
      ...DEFAULT_SETTINGS,
      updateSetting: (key, value) => {
        set({ [key]: value } as Partial<SettingsState>);
        if (key === 'fontSize' || key === 'listDensity' || key === 'animationsEnabled') writeStyles(get());
      },
      resetToDefaults: () => {
        set({ ...DEFAULT_SETTINGS });
        writeStyles(get());
      },
      exportSettings: () => JSON.stringify(pickSettings(get()), null, 2),
      importSettings: (text) => {
        let parsed: unknown;
        try {
          parsed = JSON.parse(text);
        } catch (err) {
          console.error('Failed to import settings:', err);
          return false;
        }
        if (typeof parsed !== 'object' || parsed === null) return false;
        const source = parsed as Record<string, unknown>;
        const accepted: Partial<Settings> = {};
        for (const key of SETTING_KEYS) {
          if (!Object.prototype.hasOwnProperty.call(source, key)) continue;
          const value = source[key];
          if (key === 'externalContentPolicy') {
            accepted.externalContentPolicy = oneOf(['ask', 'block', 'allow'])(value) ? (value as ExternalContentPolicy) : 'block';
          } else if (IMPORT_CHECKS[key](value)) {
            (accepted as Record<string, unknown>)[key] = value;
          }
        }
        set(accepted);
        writeStyles(get());
        return true;
      },
      bindSettingsStyles: (target) => {
        const element = target ?? document.documentElement;
        styleTarget = element;
        writeStyles(get());
        return () => {
          if (styleTarget === element) styleTarget = null;
        };
      },
    }),
    {
      name: 'settings-storage',
      version: 1,
      storage: createJSONStorage(() => localStorage),
      migrate: () => ({}) as SettingsState,
      partialize: (state) =>
        Object.fromEntries(Object.entries(state).filter(([, v]) => typeof v !== 'function')) as SettingsState,
    },
  ),
);

export function getSettings(): Settings {
  return useSettingsStore.getState();
}
