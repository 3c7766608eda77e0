// The root component: providers in their order around the start-up gate.
import { HeroUIProvider } from '@heroui/react';
import { LazyMotion } from 'framer-motion';
import { UNSAFE_PortalProvider } from '@react-aria/overlays';
import type { ReactNode } from 'react';
import { ThemeProvider } from '@mail-dashboard/components/providers/theme-provider';
import { SessionProvider } from './shims/next-auth-react';
import { catalogues, NextIntlClientProvider } from './shims/next-intl';
import { localeOf, usePathname } from './shims/next-navigation';
import { StartupGate } from './startup-gate';

export interface PavoMailRootProps {
  portalContainer?: HTMLElement;
  viewportWidth?: number;
}

/** The animation features of the page's `m` components, fetched after the first render. */
const loadMotionFeatures = () => import('./motion-features').then((module) => module.default);

function PortalProvider({ container, children }: { container?: HTMLElement; children: ReactNode }) {
  if (!container) return <>{children}</>;
  return <UNSAFE_PortalProvider getContainer={() => container}>{children}</UNSAFE_PortalProvider>;
}

export function PavoMailRoot({ portalContainer, viewportWidth }: PavoMailRootProps) {
  const locale = localeOf(usePathname());
  return (
    <NextIntlClientProvider locale={locale} messages={catalogues[locale]}>
      <ThemeProvider target={portalContainer}>
        <SessionProvider>
          <PortalProvider container={portalContainer}>
            <HeroUIProvider locale={locale === 'en' ? 'en-US' : 'ko-KR'}>
              <LazyMotion features={loadMotionFeatures}>
                <StartupGate viewportWidth={viewportWidth} />
              </LazyMotion>
            </HeroUIProvider>
          </PortalProvider>
        </SessionProvider>
      </ThemeProvider>
    </NextIntlClientProvider>
  );
}
