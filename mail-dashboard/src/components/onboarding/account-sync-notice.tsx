import { useEffect, useState } from 'react';
import { Button } from '@heroui/react';
import { AlertTriangle, CheckCircle2, X } from 'lucide-react';
import { TEST_IDS } from '@shared/constants/test-ids';
import { ACCOUNT_SYNC_EVENT, type AccountResultMessage } from '../../lib/local-http-mail-tools';
import { mergeClassNames } from '../../lib/utils';

export interface AccountSyncNoticeProps {
  initialMessage?: string | null;
  onRetry: () => void;
}

/** The detail of an account-sync event, when it carries a message to show. */
export function syncNoticeOf(detail: unknown): AccountResultMessage | null {
  if (typeof detail !== 'object' || detail === null) return null;
  const { message, warning } = detail as { message?: unknown; warning?: unknown };
  if (typeof message !== 'string' || message.trim() === '') return null;
  return { message, warning: warning === true };
}

export function AccountSyncNotice({ initialMessage, onRetry }: AccountSyncNoticeProps) {
  const [notice, setNotice] = useState<AccountResultMessage | null>(initialMessage ? { message: initialMessage, warning: true } : null);

  useEffect(() => {
    const onSync = (event: Event) => {
      const next = syncNoticeOf((event as CustomEvent).detail);
      if (next) setNotice(next);
    };
    window.addEventListener(ACCOUNT_SYNC_EVENT, onSync);
    return () => window.removeEventListener(ACCOUNT_SYNC_EVENT, onSync);
  }, []);

  if (!notice) return null;
  const Icon = notice.warning ? AlertTriangle : CheckCircle2;
  return (
    <div
      data-testid={TEST_IDS.SYNC_NOTICE}
      role={notice.warning ? 'alert' : 'status'}
      className={mergeClassNames(
        'flex shrink-0 items-center gap-3 border-b px-4 py-2 text-sm',
        notice.warning
          ? 'border-amber-200 bg-amber-50 text-amber-900 dark:border-amber-900 dark:bg-amber-950/60 dark:text-amber-100'
          : 'border-emerald-200 bg-emerald-50 text-emerald-900 dark:border-emerald-900 dark:bg-emerald-950/60 dark:text-emerald-100',
      )}
    >
      <Icon className="h-4 w-4 shrink-0" aria-hidden />
      <p className="min-w-0 flex-1 break-words">{notice.message}</p>
      {notice.warning && (
        <Button size="sm" variant="flat" color="warning" onPress={onRetry}>
          다시 동기화
        </Button>
      )}
      <Button size="sm" variant="light" aria-label="동기화 알림 닫기" onPress={() => setNotice(null)} startContent={<X className="h-4 w-4" aria-hidden />}>
        닫기
      </Button>
    </div>
  );
}
