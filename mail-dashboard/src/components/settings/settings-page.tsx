// The settings view: a column of tabs on the left and the current tab on the right.
import { useState, type ReactNode } from 'react';
import { ArrowLeft, Settings as SettingsIcon } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { useParams, useRouter } from '../../../../web/src/shims/next-navigation';
import { mergeClassNames } from '../../lib/utils';
import { AccountSettings } from './account-settings';
import { AdvancedSettings } from './advanced-settings';
import { AppearanceSettings } from './appearance-settings';
import { EmailSettings } from './email-settings';

export type SettingsTab = 'appearance' | 'email' | 'account' | 'advanced';
const TABS: readonly SettingsTab[] = ['appearance', 'email', 'account', 'advanced'];

export interface SettingsPageProps {
  /** Shown in place of the account tab while no mail account is connected (the empty-inbox page). */
  disconnectedAccountContent?: ReactNode;
}

export function SettingsPage({ disconnectedAccountContent }: SettingsPageProps) {
  const t = useTranslations('settings');
  const router = useRouter();
  const { locale } = useParams();
  const [tab, setTab] = useState<SettingsTab>('appearance');

  const content =
    tab === 'appearance' ? (
      <AppearanceSettings />
    ) : tab === 'email' ? (
      <EmailSettings />
    ) : tab === 'account' ? (
      (disconnectedAccountContent ?? <AccountSettings />)
    ) : (
      <AdvancedSettings />
    );

  return (
    <div className="flex h-full min-h-0 flex-col bg-background text-foreground md:flex-row" data-region="settings-page">
      <nav aria-label={t('title')} className="flex shrink-0 flex-wrap gap-1 border-b border-border p-3 md:w-64 md:flex-col md:flex-nowrap md:border-b-0 md:border-r">
        <button
          type="button"
          onClick={() => router.push(`/${locale}`)}
          className="mb-0 inline-flex shrink-0 items-center gap-2 whitespace-nowrap rounded-md px-3 py-2 text-sm text-muted-foreground hover:bg-muted md:mb-3"
        >
          <ArrowLeft className="h-4 w-4" aria-hidden />
          {t('back_to_mail')}
        </button>
        {TABS.map((id) => (
          <button
            key={id}
            type="button"
            aria-current={tab === id ? 'page' : undefined}
            onClick={() => setTab(id)}
            className={mergeClassNames(
              'shrink-0 whitespace-nowrap rounded-md px-3 py-2 text-left text-sm transition-colors',
              tab === id ? 'bg-primary/10 font-semibold text-primary' : 'text-foreground hover:bg-muted',
            )}
          >
            {t(`tabs.${id}`)}
          </button>
        ))}
      </nav>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-4 p-4 md:p-8">
          <h1 className="flex items-center gap-2 text-xl font-semibold">
            <SettingsIcon className="h-5 w-5" aria-hidden />
            {t('title')}
          </h1>
          <div className="rounded-xl border border-border bg-background p-5 shadow-sm">{content}</div>
        </div>
      </main>
    </div>
  );
}
