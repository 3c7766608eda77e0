// Advanced tab: debug logging, and export, import and reset of the settings.
import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { mergeClassNames } from '../../lib/utils';
import { useSettingsStore } from '../../stores/settings-store';
import { SettingsRow, SettingsSection, SettingsToggle } from './settings-blocks';
import { RESET_CONFIRM_MS, downloadText, exportFileName } from './settings-logic';

const buttonClass = 'rounded-md border border-border px-3 py-1.5 text-sm font-medium text-foreground hover:bg-muted';

export function AdvancedSettings() {
  const t = useTranslations('settings');
  const tc = useTranslations('common');
  const debugMode = useSettingsStore((s) => s.debugMode);
  const updateSetting = useSettingsStore((s) => s.updateSetting);
  const fileInput = useRef<HTMLInputElement>(null);
  const [confirming, setConfirming] = useState(false);
  const confirmTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(confirmTimer.current), []);

  const exportSettings = () => downloadText(useSettingsStore.getState().exportSettings(), exportFileName());

  const importFile = async (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.target;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    let accepted = false;
    try {
      accepted = useSettingsStore.getState().importSettings(await file.text());
    } catch (err) {
      console.error('Failed to import settings:', err);
    }
    window.alert(accepted ? t('import_success') : t('import_error'));
  };

  const reset = () => {
    clearTimeout(confirmTimer.current);
    if (!confirming) {
      setConfirming(true);
      confirmTimer.current = setTimeout(() => setConfirming(false), RESET_CONFIRM_MS);
      return;
    }
    useSettingsStore.getState().resetToDefaults();
    setConfirming(false);
    window.alert(t('save_success'));
  };

  return (
    <SettingsSection title={t('advanced.title')} description={t('advanced.description')}>
      <SettingsRow label={t('advanced.debug_mode.label')} description={t('advanced.debug_mode.description')}>
        <SettingsToggle label={t('advanced.debug_mode.label')} checked={debugMode} onChange={(v) => updateSetting('debugMode', v)} />
      </SettingsRow>
      <SettingsRow label={t('advanced.export_settings.label')} description={t('advanced.export_settings.description')}>
        <button type="button" className={buttonClass} onClick={exportSettings}>
          {t('advanced.export_settings.button')}
        </button>
      </SettingsRow>
      <SettingsRow label={t('advanced.import_settings.label')} description={t('advanced.import_settings.description')}>
        <button type="button" className={buttonClass} onClick={() => fileInput.current?.click()}>
          {t('advanced.import_settings.button')}
        </button>
        <input ref={fileInput} type="file" accept="application/json,.json" className="hidden" aria-label={t('advanced.import_settings.label')} onChange={(e) => void importFile(e)} />
      </SettingsRow>
      <SettingsRow label={t('advanced.reset_settings.label')} description={t('advanced.reset_settings.description')}>
        <button
          type="button"
          className={mergeClassNames(buttonClass, confirming && 'border-red-600 bg-red-600 text-white hover:bg-red-700')}
          onClick={reset}
        >
          {confirming ? tc('yes') : t('advanced.reset_settings.button')}
        </button>
      </SettingsRow>
    </SettingsSection>
  );
}
