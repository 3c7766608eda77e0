import type { ReactNode } from 'react';
import { Mail } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { Footer } from './footer';
import { LanguageSwitcher } from './language-switcher';

export interface LoginLayoutProps {
  description?: string;
  children?: ReactNode;
}

export function LoginLayout({ description, children }: LoginLayoutProps) {
  const t = useTranslations('login');
  return (
    <div className="flex min-h-full flex-col bg-gradient-to-br from-blue-50 via-background to-purple-50 dark:from-neutral-950 dark:via-background dark:to-indigo-950/40">
      <div className="flex justify-end p-4">
        <LanguageSwitcher />
      </div>
      <main className="flex flex-1 items-center justify-center px-4">
        <div className="flex w-full max-w-sm flex-col items-center gap-6">
          <div className="flex h-20 w-20 items-center justify-center rounded-2xl bg-gradient-to-br from-purple-500 to-blue-500 shadow-lg">
            <Mail className="h-10 w-10 text-white" aria-hidden />
          </div>
          <div className="text-center">
            <h1 className="text-3xl font-bold text-foreground">PAVO Mail</h1>
            <p className="mt-2 text-muted-foreground">{description ?? t('title')}</p>
          </div>
          <div className="w-full">{children}</div>
        </div>
      </main>
      <Footer />
    </div>
  );
}
