import Link from '../../../../web/src/shims/next-link';
import { useLocale, useTranslations } from '../../../../web/src/shims/next-intl';
import { mergeClassNames } from '../../lib/utils';

export interface FooterProps {
  className?: string;
}

export function Footer({ className }: FooterProps) {
  const t = useTranslations('footer');
  const locale = useLocale();
  return (
    <footer className={mergeClassNames('flex flex-col items-center gap-2 px-4 py-6 text-xs text-muted-foreground sm:flex-row sm:justify-center sm:gap-4', className)}>
      <span>{t('rights')}</span>
      <nav className="flex gap-4">
        <Link href={`/${locale}/legal/privacy`} className="hover:text-foreground hover:underline">
          {t('privacy')}
        </Link>
        <Link href={`/${locale}/legal/terms`} className="hover:text-foreground hover:underline">
          {t('terms')}
        </Link>
      </nav>
    </footer>
  );
}
