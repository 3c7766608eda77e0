// Email behaviour tab: when mail counts as read, what deleting does, previews, page size and
// remote content.
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { useSettingsStore, type DeleteAction, type ExternalContentPolicy } from '../../stores/settings-store';
import { SettingsRow, SettingsSection, SettingsSelect, SettingsToggle } from './settings-blocks';

const MARK_READ: readonly [string, string][] = [
  ['0', 'instant'],
  ['3000', 'delay_3s'],
  ['5000', 'delay_5s'],
  ['-1', 'never'],
];

export function EmailSettings() {
  const t = useTranslations('settings.email_behavior');
  const s = useSettingsStore();
  const update = s.updateSetting;

  return (
    <SettingsSection title={t('title')} description={t('description')}>
      <SettingsRow label={t('mark_read.label')} description={t('mark_read.description')}>
        <SettingsSelect
          label={t('mark_read.label')}
          value={String(s.markAsReadDelay)}
          options={MARK_READ.map(([value, key]) => ({ value, label: t(`mark_read.${key}`) }))}
          onChange={(v) => update('markAsReadDelay', Number.parseInt(v, 10))}
        />
      </SettingsRow>
      <SettingsRow label={t('delete_action.label')} description={t('delete_action.description')}>
        <SettingsSelect
          label={t('delete_action.label')}
          value={s.deleteAction}
          options={['trash', 'permanent'].map((v) => ({ value: v, label: t(`delete_action.${v}`) }))}
          onChange={(v) => update('deleteAction', v as DeleteAction)}
        />
      </SettingsRow>
      <SettingsRow label={t('show_preview.label')} description={t('show_preview.description')}>
        <SettingsToggle label={t('show_preview.label')} checked={s.showPreview} onChange={(v) => update('showPreview', v)} />
      </SettingsRow>
      <SettingsRow label={t('emails_per_page.label')} description={t('emails_per_page.description')}>
        <SettingsSelect
          label={t('emails_per_page.label')}
          value={String(s.emailsPerPage)}
          options={['25', '50', '100'].map((v) => ({ value: v, label: t(`emails_per_page.${v}`) }))}
          onChange={(v) => update('emailsPerPage', Number.parseInt(v, 10))}
        />
      </SettingsRow>
      <SettingsRow label={t('external_content.label')} description={t('external_content.description')}>
        <SettingsSelect
          label={t('external_content.label')}
          value={s.externalContentPolicy}
          options={['ask', 'block', 'allow'].map((v) => ({ value: v, label: t(`external_content.${v}`) }))}
          onChange={(v) => update('externalContentPolicy', v as ExternalContentPolicy)}
        />
      </SettingsRow>
    </SettingsSection>
  );
}
