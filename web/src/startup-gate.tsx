// Stands in front of every view until the page knows who is signed in and which mail account
// the daemon holds; then shows the app shell and keeps watching the identity.
import { Button, Spinner } from '@heroui/react';
import { LoginLayout } from '@mail-dashboard/components/auth/login-layout';
import { AppShell } from './app-shell';
import { useIdentityWatch } from './use-identity-watch';
import { useStartup, type StartupPhase } from './use-startup';

export interface StartupGateProps {
  viewportWidth?: number;
}

const ERROR_DESCRIPTION: Record<StartupPhase, string> = {
  identity: '로그인 상태를 확인하지 못했습니다.',
  mailbox: '저장된 메일 계정을 불러오지 못했습니다.',
};
const LOADING_DESCRIPTION: Record<StartupPhase, string> = {
  identity: 'PAVO 로그인 상태를 확인하는 중…',
  mailbox: '메일 계정을 불러오는 중…',
};
const LOADING_STATUS: Record<StartupPhase, string> = {
  identity: '로그인 확인 중…',
  mailbox: '메일 서비스 연결 중…',
};

export function StartupGate({ viewportWidth }: StartupGateProps) {
  const { ready, identity, error, phase, accountSyncMessage, reload } = useStartup();
  useIdentityWatch(ready, identity?.sub, reload);

  if (error) {
    return (
      <LoginLayout description={ERROR_DESCRIPTION[phase]}>
        <div className="flex flex-col gap-4">
          <div
            role="alert"
            className="rounded-lg border border-red-200 bg-red-50 p-3 text-sm text-red-700 dark:border-red-900 dark:bg-red-950/50 dark:text-red-300"
          >
            {error}
          </div>
          <Button color="primary" fullWidth onPress={reload}>
            다시 시도
          </Button>
        </div>
      </LoginLayout>
    );
  }
  if (ready) {
    return <AppShell identity={identity} viewportWidth={viewportWidth} accountSyncMessage={accountSyncMessage} onRetry={reload} />;
  }
  return (
    <LoginLayout description={LOADING_DESCRIPTION[phase]}>
      <div role="status" className="flex items-center justify-center gap-3 text-sm text-muted-foreground">
        <Spinner size="sm" />
        <span>{LOADING_STATUS[phase]}</span>
      </div>
    </LoginLayout>
  );
}
