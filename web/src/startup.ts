// What the page needs before any mail view: who is signed in, a daemon client and the first
// mail account.
import type { LocalHttpMailBackend } from '@mail-dashboard/lib/local-http-mail-backend';
import { asIdentity, type PavoIdentity } from '@mail-dashboard/lib/local-gui-backend';

export interface StartupBackend {
  listAccounts: () => Promise<{ email: string }[]>;
}

export interface StartupResult<B extends StartupBackend = LocalHttpMailBackend> {
  identity: PavoIdentity | null;
  backend: B | null;
  mailbox: string | null;
}

export interface StartupInputs<B extends StartupBackend> {
  getIdentity: () => Promise<unknown>;
  makeBackend: () => Promise<B>;
}

export async function loadStartup<B extends StartupBackend = LocalHttpMailBackend>({
  getIdentity,
  makeBackend,
}: StartupInputs<B>): Promise<StartupResult<B>> {
  const identity = asIdentity(await getIdentity());
  if (!identity) return { identity: null, backend: null, mailbox: null };
  const backend = await makeBackend();
  const accounts = await backend.listAccounts();
  return { identity, backend, mailbox: accounts.length > 0 ? accounts[0].email : null };
}
