// Says that an action on a message (delete, archive, star, move, read state) was not carried
// out, in the daemon's words, until the user closes it or starts another action.
import { AlertTriangle, X } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import type { ActionFailure } from './mail-actions';

export function ActionFailureBar({ failure, onClose }: { failure: ActionFailure; onClose: () => void }) {
  const t = useTranslations();
  return (
    <div role="alert" className="flex items-start gap-2 border-b border-border bg-amber-50 px-4 py-2 text-xs text-amber-900 dark:bg-amber-950/40 dark:text-amber-100">
      <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0 text-amber-500" aria-hidden />
      <p className="min-w-0 flex-1 break-keep [overflow-wrap:anywhere]">
        <span className="font-medium">{failure.kind === 'delete' ? t('notifications.error_deleting') : t('common.error')}</span>
        {' · '}
        {failure.detail}
      </p>
      <button type="button" onClick={onClose} aria-label={t('common.close')} title={t('common.close')} className="shrink-0 rounded p-0.5 hover:bg-amber-100 dark:hover:bg-amber-900/50">
        <X className="h-3.5 w-3.5" aria-hidden />
      </button>
    </div>
  );
}
