import { useSettingsStore } from '../stores/settings-store';

const on = () => useSettingsStore.getState().debugMode === true;

export const debug = {
  log: (...values: unknown[]) => {
    if (on()) console.log('[DEBUG]', ...values);
  },
  warn: (...values: unknown[]) => {
    if (on()) console.warn('[DEBUG]', ...values);
  },
  error: (...values: unknown[]) => {
    console.error('[ERROR]', ...values);
  },
  group: (label: string) => {
    if (on()) console.group(label);
  },
  groupEnd: () => {
    if (on()) console.groupEnd();
  },
  time: (label: string) => {
    if (on()) console.time(`[DEBUG] ${label}`);
  },
  timeEnd: (label: string) => {
    if (on()) console.timeEnd(`[DEBUG] ${label}`);
  },
  table: (data: unknown) => {
    if (on()) console.table(data);
  },
};
