import { useEffect, useState } from 'react';
import { useUIStore } from '../stores/ui-store';

export const BREAKPOINTS = { md: 768, lg: 1024 } as const;

const MOBILE_QUERY = `(max-width: ${BREAKPOINTS.md - 1}px)`;
const TABLET_QUERY = `(min-width: ${BREAKPOINTS.md}px) and (max-width: ${BREAKPOINTS.lg - 1}px)`;
const DESKTOP_QUERY = `(min-width: ${BREAKPOINTS.lg}px)`;

export function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(false);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const list = window.matchMedia(query);
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener('change', update);
    return () => list.removeEventListener('change', update);
  }, [query]);
  return matches;
}

export function useDeviceType(viewportWidth?: number): { isMobile: boolean; isTablet: boolean; isDesktop: boolean } {
  const mobile = useMediaQuery(MOBILE_QUERY);
  const tablet = useMediaQuery(TABLET_QUERY);
  const desktop = useMediaQuery(DESKTOP_QUERY);
  const setDeviceType = useUIStore((s) => s.setDeviceType);
  useEffect(() => {
    if (viewportWidth === undefined) setDeviceType(mobile, tablet, desktop);
    else setDeviceType(viewportWidth < BREAKPOINTS.lg, false, viewportWidth >= BREAKPOINTS.lg);
  }, [viewportWidth, mobile, tablet, desktop, setDeviceType]);
  const isMobile = useUIStore((s) => s.isMobile);
  const isTablet = useUIStore((s) => s.isTablet);
  const isDesktop = useUIStore((s) => s.isDesktop);
  return { isMobile, isTablet, isDesktop };
}
