import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, useSettingsStore } from './settings-store';

const settings = () => useSettingsStore.getState();
let target: HTMLElement;
let unbind: () => void;

beforeEach(() => {
  settings().resetToDefaults();
  target = document.createElement('div');
  unbind = settings().bindSettingsStyles(target);
});

afterEach(() => {
  unbind();
  vi.restoreAllMocks();
});

describe('settings import', () => {
  it.each([
    ['empty list', '[]', {}],
    ['empty object', '{}', {}],
    ['font size and an unknown key', '{"fontSize":"large","colour":"red"}', { fontSize: 'large' }],
    ['every offered page size', '{"emailsPerPage":100}', { emailsPerPage: 100 }],
    ['page size not offered', '{"emailsPerPage":7}', {}],
    ['page size as text', '{"emailsPerPage":"50"}', {}],
    ['unknown content policy becomes block', '{"externalContentPolicy":"always"}', { externalContentPolicy: 'block' }],
    ['content policy of the wrong type becomes block', '{"externalContentPolicy":true}', { externalContentPolicy: 'block' }],
    ['allowed content policy', '{"externalContentPolicy":"allow"}', { externalContentPolicy: 'allow' }],
    ['mark-as-read delay not offered', '{"markAsReadDelay":1234}', {}],
    ['wrong types ignored, right ones kept', '{"debugMode":"yes","showPreview":false,"deleteAction":"shred","firstDayOfWeek":9}', { showPreview: false }],
  ])('%s', (_name, text, changed) => {
    expect(settings().importSettings(text)).toBe(true);
    const now = JSON.parse(settings().exportSettings());
    expect(now).toEqual({ ...DEFAULT_SETTINGS, ...changed });
  });

  it.each([
    ['not JSON', '{oops'],
    ['a number', '42'],
    ['null', 'null'],
  ])('refuses %s and changes nothing', (_name, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(settings().importSettings(text)).toBe(false);
    expect(JSON.parse(settings().exportSettings())).toEqual(DEFAULT_SETTINGS);
  });

  it('writes the font size variable after an import', () => {
    settings().importSettings('{"fontSize":"large"}');
    expect(target.style.getPropertyValue('--font-size-base')).toBe('18px');
  });
});

describe('settings store', () => {
  it('exports the 16 defaults in order with two-space indentation after a reset', () => {
    settings().updateSetting('debugMode', true);
    settings().resetToDefaults();
    expect(settings().exportSettings()).toBe(
      [
        '{',
        '  "fontSize": "medium",',
        '  "listDensity": "regular",',
        '  "animationsEnabled": true,',
        '  "dateFormat": "regional",',
        '  "timeFormat": "24h",',
        '  "firstDayOfWeek": 1,',
        '  "markAsReadDelay": 0,',
        '  "deleteAction": "trash",',
        '  "showPreview": true,',
        '  "emailsPerPage": 50,',
        '  "externalContentPolicy": "ask",',
        '  "autoSaveDraftInterval": 60000,',
        '  "sendConfirmation": false,',
        '  "defaultReplyMode": "reply",',
        '  "sessionTimeout": 0,',
        '  "debugMode": false',
        '}',
      ].join('\n'),
    );
  });

  it('writes and removes the CSS variables', () => {
    settings().updateSetting('listDensity', 'compact');
    settings().updateSetting('animationsEnabled', false);
    expect(target.style.getPropertyValue('--list-item-height')).toBe('32px');
    expect(target.style.getPropertyValue('--transition-duration')).toBe('0s');
    settings().updateSetting('animationsEnabled', true);
    expect(target.style.getPropertyValue('--transition-duration')).toBe('');
  });

  it('persists under settings-storage with version 1, extra keys included', () => {
    settings().updateSetting('fontSize', 'small');
    settings().updateSetting('customFlag', 'x');
    const stored = JSON.parse(localStorage.getItem('settings-storage')!);
    expect(stored.version).toBe(1);
    expect(stored.state).toMatchObject({ fontSize: 'small', customFlag: 'x', emailsPerPage: 50 });
  });
});
