import { AlertTriangle, FolderOpen, Inbox, Mail, RefreshCw } from 'lucide-react';
import { Button } from '../ui/button';
import type { ErrorFallbackProps } from './error-boundary';

export function SidebarErrorFallback({ resetError, t }: ErrorFallbackProps) {
  return (
    <div role="alert" className="flex h-full w-64 shrink-0 flex-col items-center justify-center gap-3 border-r border-border p-4 text-center">
      <FolderOpen className="h-8 w-8 text-muted-foreground" aria-hidden />
      <p className="text-sm text-muted-foreground">{t('sidebar_error')}</p>
      <Button variant="outline" size="sm" onPress={resetError} startContent={<RefreshCw className="h-4 w-4" aria-hidden />}>
        {t('reload')}
      </Button>
    </div>
  );
}

export function EmailListErrorFallback({ resetError, t }: ErrorFallbackProps) {
  return (
    <div role="alert" className="flex h-full w-full flex-col items-center justify-center gap-3 p-6 text-center">
      <Inbox className="h-10 w-10 text-muted-foreground" aria-hidden />
      <p className="text-sm text-muted-foreground">{t('email_list_error')}</p>
      <Button variant="outline" size="sm" onPress={resetError} startContent={<RefreshCw className="h-4 w-4" aria-hidden />}>
        {t('reload_emails')}
      </Button>
    </div>
  );
}

export function EmailViewerErrorFallback({ resetError, t }: ErrorFallbackProps) {
  return (
    <div role="alert" className="flex h-full w-full flex-col items-center justify-center gap-4 p-8 text-center">
      <div className="flex h-16 w-16 items-center justify-center rounded-full bg-red-100 dark:bg-red-950">
        <Mail className="h-8 w-8 text-red-600 dark:text-red-400" aria-hidden />
      </div>
      <h2 className="text-lg font-semibold text-foreground">{t('viewer_error_title')}</h2>
      <p className="max-w-sm text-sm text-muted-foreground">{t('viewer_error_description')}</p>
      <Button onPress={resetError} startContent={<RefreshCw className="h-4 w-4" aria-hidden />}>
        {t('try_again')}
      </Button>
    </div>
  );
}

export function ComposerErrorFallback({ resetError, t }: ErrorFallbackProps) {
  return (
    <div role="alert" className="flex flex-col items-center gap-3 rounded-lg border border-border bg-background p-6 text-center">
      <AlertTriangle className="h-8 w-8 text-amber-500" aria-hidden />
      <p className="text-sm text-foreground">{t('composer_error')}</p>
      <Button variant="outline" size="sm" onPress={resetError}>
        {t('retry')}
      </Button>
    </div>
  );
}
