// In-memory routing: the document URL never changes; the views read and set a path held here.
import { useSyncExternalStore } from 'react';

export type Locale = 'ko' | 'en';

const INITIAL_PATH = '/ko';
let currentPath = INITIAL_PATH;
const subscribers = new Set<() => void>();

export function getPath(): string {
  return currentPath;
}

export function setPath(path: string): void {
  currentPath = path;
  for (const callback of [...subscribers]) callback();
}

export function subscribePath(callback: () => void): () => void {
  subscribers.add(callback);
  return () => {
    subscribers.delete(callback);
  };
}

/** Back to the start path; for tests. */
export function resetPath(): void {
  setPath(INITIAL_PATH);
}

export function localeOf(path: string): Locale {
  return path.startsWith('/en') ? 'en' : 'ko';
}

export interface Router {
  push: (path: string) => void;
  replace: (path: string) => void;
}

const router: Router = { push: setPath, replace: setPath };

export function useRouter(): Router {
  return router;
}

export function usePathname(): string {
  return useSyncExternalStore(subscribePath, getPath, getPath);
}

export function useParams(): { locale: Locale } {
  return { locale: localeOf(usePathname()) };
}

export function useSearchParams(): URLSearchParams {
  return new URLSearchParams(typeof window === 'undefined' ? '' : window.location.search);
}

/** The path with its first segment (the locale) replaced: /ko/settings → /en/settings. */
export function withLocale(path: string, locale: string): string {
  const parts = path.split('/');
  parts[1] = locale;
  return parts.join('/');
}
