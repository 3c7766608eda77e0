import { useEffect, useState } from 'react';
import { Button, Spinner } from '@heroui/react';
import { AlertTriangle } from 'lucide-react';
import { useLocale, useTranslations } from '../../../../web/src/shims/next-intl';
import { setPath } from '../../../../web/src/shims/next-navigation';
import { startSignIn } from '../../lib/local-gui-backend';
import { useAuthStore } from '../../stores/auth-store';
import { LoginLayout } from './login-layout';

// Element timing names the sign-in page's first paint, made in the same frame as its button
// (read by the start-up benchmark).
const PAINT_MARK = { elementtiming: 'sign-in' } as object;

export function LoginPage() {
  const t = useTranslations('login');
  const locale = useLocale();
  const error = useAuthStore((s) => s.error);
  const clearError = useAuthStore((s) => s.clearError);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    clearError();
  }, [clearError]);

  const signIn = async () => {
    setBusy(true);
    try {
      await startSignIn();
      if (useAuthStore.getState().isAuthenticated) setPath(`/${locale}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <LoginLayout>
      <div className="flex flex-col gap-4">
        <Button color="primary" size="lg" fullWidth onPress={signIn} isDisabled={busy} className="font-semibold">
          {busy ? (
            <>
              <Spinner size="sm" color="current" />
              {t('connecting')}
            </>
          ) : (
            t('sign_in_pavo')
          )}
        </Button>
        {error && (
          <div className="flex items-start gap-2 rounded-lg border border-red-200 bg-red-50 p-3 text-sm text-red-700 dark:border-red-900 dark:bg-red-950/50 dark:text-red-300">
            <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
            <span>{error}</span>
          </div>
        )}
        <p className="text-center text-xs text-muted-foreground" {...PAINT_MARK}>
          {t('workspace')}
        </p>
      </div>
    </LoginLayout>
  );
}
