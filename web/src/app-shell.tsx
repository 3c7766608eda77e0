// The signed-in frame: notices above the content, the mail dashboard or the settings page, and
// the onboarding pieces while no mail account is connected.
import { useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { LoginPage } from '@mail-dashboard/components/auth/login-page';
import { MailDashboard } from '@mail-dashboard/components/layout/mail-dashboard';
import { AccountSyncNotice } from '@mail-dashboard/components/onboarding/account-sync-notice';
import { ConnectAccountModal } from '@mail-dashboard/components/onboarding/connect-account-modal';
import { EmptyInbox } from '@mail-dashboard/components/onboarding/empty-inbox';
import { LegacyAccountImport } from '@mail-dashboard/components/onboarding/legacy-account-import';
import { SettingsPage } from '@mail-dashboard/components/settings/settings-page';
import type { PavoIdentity } from '@mail-dashboard/lib/local-gui-backend';
import { useAuthStore } from '@mail-dashboard/stores/auth-store';
import { AiFollowNotice } from './ai-follow';
import { DownloadNotice } from './download-notice';
import { usePathname } from './shims/next-navigation';

export interface AppShellProps {
  identity: PavoIdentity | null;
  viewportWidth?: number;
  accountSyncMessage: string | null;
  onRetry: () => void;
}

function DisconnectedSidebarNote({ onConnect }: { onConnect: () => void }) {
  return (
    <div className="flex flex-col items-start gap-1 px-2 py-3 text-sm text-muted-foreground">
      <p>연결된 메일 계정이 없습니다.</p>
      <button type="button" onClick={onConnect} className="font-medium text-blue-600 hover:underline dark:text-blue-400">
        메일 계정 연결
      </button>
    </div>
  );
}

export function AppShell({ identity, viewportWidth, accountSyncMessage, onRetry }: AppShellProps) {
  const path = usePathname();
  const disconnected = useAuthStore(useShallow((s) => !s.isAuthenticated || s.client === null));
  const [connectOpen, setConnectOpen] = useState(false);

  if (!identity) return <LoginPage />;

  const openConnect = () => setConnectOpen(true);
  const emptyInbox = disconnected ? <EmptyInbox identity={identity} onConnect={openConnect} /> : null;
  return (
    <div className="flex h-full flex-col">
      <AccountSyncNotice key={`sync-${identity.sub}`} initialMessage={accountSyncMessage} onRetry={onRetry} />
      <LegacyAccountImport key={`legacy-${identity.sub}`} identity={identity} />
      {!disconnected && (
        <>
          <AiFollowNotice key={`ai-${identity.sub}`} />
          <DownloadNotice />
        </>
      )}
      <div className="min-h-0 flex-1">
        {path.includes('/settings') ? (
          <SettingsPage disconnectedAccountContent={emptyInbox ?? undefined} />
        ) : (
          <MailDashboard
            viewportWidth={viewportWidth}
            manageDocumentTitle={viewportWidth === undefined}
            disconnectedMailbox={emptyInbox ? { content: emptyInbox, sidebarContent: <DisconnectedSidebarNote onConnect={openConnect} /> } : undefined}
          />
        )}
      </div>
      {disconnected && <ConnectAccountModal isOpen={connectOpen} onClose={() => setConnectOpen(false)} defaultEmail={identity.email ?? ''} />}
    </div>
  );
}
