// The signed-in frame: notices above the content, the mail dashboard or the settings page, and
// the onboarding pieces while no mail account is connected.
import { lazy, Suspense, useEffect, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { LoginPage } from '@mail-dashboard/components/auth/login-page';
import { AccountSyncNotice } from '@mail-dashboard/components/onboarding/account-sync-notice';
import { EmptyInbox } from '@mail-dashboard/components/onboarding/empty-inbox';
import { LegacyAccountImport } from '@mail-dashboard/components/onboarding/legacy-account-import';
import type { PavoIdentity } from '@mail-dashboard/lib/local-gui-backend';
import { useAuthStore } from '@mail-dashboard/stores/auth-store';
import { AiFollowNotice } from './ai-follow';
import { DownloadNotice } from './download-notice';
import { usePathname } from './shims/next-navigation';

// The views behind the sign-in page load as their own chunks, so the first paint carries only
// the gate and the sign-in page; they are fetched while the user looks at either.
const loadDashboard = () => import('@mail-dashboard/components/layout/mail-dashboard');
const loadSettings = () => import('@mail-dashboard/components/settings/settings-page');
const loadConnect = () => import('@mail-dashboard/components/onboarding/connect-account-modal');
const MailDashboard = lazy(() => loadDashboard().then((m) => ({ default: m.MailDashboard })));
const SettingsPage = lazy(() => loadSettings().then((m) => ({ default: m.SettingsPage })));
const ConnectAccountModal = lazy(() => loadConnect().then((m) => ({ default: m.ConnectAccountModal })));

function preloadViews(): void {
  void Promise.all([loadDashboard(), loadSettings(), loadConnect()]).catch(() => {
    // loaded again, with its error shown, when the view is needed
  });
}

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
  useEffect(() => {
    const idle = window.requestIdleCallback ?? ((run: () => void) => window.setTimeout(run, 200));
    idle(preloadViews);
  }, []);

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
        <Suspense fallback={<div className="h-full" />}>
          {path.includes('/settings') ? (
            <SettingsPage disconnectedAccountContent={emptyInbox ?? undefined} />
          ) : (
            <MailDashboard
              signedInUser={identity.sub}
              viewportWidth={viewportWidth}
              manageDocumentTitle={viewportWidth === undefined}
              disconnectedMailbox={emptyInbox ? { content: emptyInbox, sidebarContent: <DisconnectedSidebarNote onConnect={openConnect} /> } : undefined}
            />
          )}
        </Suspense>
      </div>
      {disconnected && (
        <Suspense fallback={null}>
          <ConnectAccountModal isOpen={connectOpen} onClose={() => setConnectOpen(false)} defaultEmail={identity.email ?? ''} />
        </Suspense>
      )}
    </div>
  );
}
