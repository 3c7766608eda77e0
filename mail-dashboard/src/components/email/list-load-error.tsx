// Shown in place of the message list, or of the viewer, when it could not be loaded: never the
// empty-mailbox or "choose a message" text, because nothing says there is nothing to show.
import { AlertTriangle, RefreshCw } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { Button } from '../ui/button';

export function ListLoadError({ detail, onRetry }: { detail: string; onRetry?: () => void }) {
  const t = useTranslations();
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
      <AlertTriangle className="h-10 w-10 text-amber-500" aria-hidden />
      <p className="text-sm font-medium text-foreground">{t('notifications.error_loading')}</p>
      <p className="max-w-sm break-keep text-xs text-muted-foreground [overflow-wrap:anywhere]">{detail}</p>
      {onRetry && (
        <Button variant="outline" size="sm" onPress={onRetry} startContent={<RefreshCw className="h-4 w-4" aria-hidden />}>
          {t('errors.try_again')}
        </Button>
      )}
    </div>
  );
}
