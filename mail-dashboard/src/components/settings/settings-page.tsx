// Placeholder until the settings page lands: an empty region with the page's inputs.
import type { ReactNode } from 'react';

export interface SettingsPageProps {
  /** Shown in place of the account tab while no mail account is connected (the empty-inbox page). */
  disconnectedAccountContent?: ReactNode;
}

export function SettingsPage(_props: SettingsPageProps) {
  return <div className="h-full" data-region="settings-page" />;
}
