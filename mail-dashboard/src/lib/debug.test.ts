import { afterEach, describe, expect, it, vi } from 'vitest';
import { useSettingsStore } from '../stores/settings-store';
import { debug } from './debug';

afterEach(() => {
  vi.restoreAllMocks();
  useSettingsStore.getState().updateSetting('debugMode', false);
});

describe('debug logger', () => {
  it('prints debug lines only in debug mode, read at each call, and errors always', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    debug.log('hidden');
    debug.error('shown', 1);
    useSettingsStore.getState().updateSetting('debugMode', true);
    debug.log('now', 2);
    expect(log.mock.calls).toEqual([['[DEBUG]', 'now', 2]]);
    expect(error.mock.calls).toEqual([['[ERROR]', 'shown', 1]]);
  });
});
