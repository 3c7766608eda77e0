// Appearance tab: theme, font size, list density and animations.
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { useSettingsStore, type FontSize, type ListDensity } from '../../stores/settings-store';
import { useThemeStore, type Theme } from '../../stores/theme-store';
import { SettingsButtonGroup, SettingsRow, SettingsSection, SettingsToggle } from './settings-blocks';

const THEMES: readonly Theme[] = ['light', 'dark', 'system'];
const FONT_SIZES: readonly FontSize[] = ['small', 'medium', 'large'];
const DENSITIES: readonly ListDensity[] = ['compact', 'regular', 'comfortable'];

export function AppearanceSettings() {
  const t = useTranslations('settings.appearance');
  const theme = useThemeStore((s) => s.theme);
  const setTheme = useThemeStore((s) => s.setTheme);
  const fontSize = useSettingsStore((s) => s.fontSize);
  const listDensity = useSettingsStore((s) => s.listDensity);
  const animationsEnabled = useSettingsStore((s) => s.animationsEnabled);
  const updateSetting = useSettingsStore((s) => s.updateSetting);

  return (
    <SettingsSection title={t('title')} description={t('description')}>
      <SettingsRow label={t('theme.label')} description={t('theme.description')}>
        <SettingsButtonGroup label={t('theme.label')} value={theme} options={THEMES.map((v) => ({ value: v, label: t(`theme.${v}`) }))} onChange={setTheme} />
      </SettingsRow>
      <SettingsRow label={t('font_size.label')} description={t('font_size.description')}>
        <SettingsButtonGroup
          label={t('font_size.label')}
          value={fontSize}
          options={FONT_SIZES.map((v) => ({ value: v, label: t(`font_size.${v}`) }))}
          onChange={(v) => updateSetting('fontSize', v)}
        />
      </SettingsRow>
      <SettingsRow label={t('list_density.label')} description={t('list_density.description')}>
        <SettingsButtonGroup
          label={t('list_density.label')}
          value={listDensity}
          options={DENSITIES.map((v) => ({ value: v, label: t(`list_density.${v}`) }))}
          onChange={(v) => updateSetting('listDensity', v)}
        />
      </SettingsRow>
      <SettingsRow label={t('animations.label')} description={t('animations.description')}>
        <SettingsToggle label={t('animations.label')} checked={animationsEnabled} onChange={(v) => updateSetting('animationsEnabled', v)} />
      </SettingsRow>
    </SettingsSection>
  );
}
