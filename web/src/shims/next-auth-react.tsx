// Session layer: the signed-in mail account as a session value, read from the auth store.
import type { ReactNode } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useAuthStore } from '@mail-dashboard/stores/auth-store';

export interface SessionValue {
  data: { user: { email: string | null; name: string | null } } | null;
  status: 'authenticated' | 'unauthenticated';
}

export function SessionProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

export function useSession(): SessionValue {
  const { isAuthenticated, hasClient, username } = useAuthStore(
    useShallow((s) => ({ isAuthenticated: s.isAuthenticated, hasClient: s.client !== null, username: s.username })),
  );
  if (!isAuthenticated || !hasClient) return { data: null, status: 'unauthenticated' };
  return { data: { user: { email: username, name: username } }, status: 'authenticated' };
}
