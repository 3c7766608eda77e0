// A signed-in desktop for end-to-end tests and benchmarks: the sandbox identity service on a
// port the OS picks (dev builds read its issuer from PAVO_SANDBOX_ISSUER_URL) and a shared
// session file in the sandbox HOME whose tokens that service accepts.
import { readFileSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { ROOT } from './harness.mjs';
import { startIdentityService } from '../tools/sandbox/identity/control.mjs';

export const SANDBOX_EMAIL = path.join(ROOT, 'tools', 'sandbox', 'email');

export { startIdentityService };

/** Writes HOME/.pavo/session for `user` with tokens minted by the service; returns its path. */
export async function signIn(identity, home, user = { sub: 'sandbox-user-1', email: 'user@sandbox.test', name: 'Sandbox User', preferred_username: 'sandbox' }) {
  await identity.setUser(user);
  const tokens = await identity.control('POST', '/tokens', { sub: user.sub });
  const folder = path.join(home, '.pavo');
  await mkdir(folder, { recursive: true, mode: 0o700 });
  const file = path.join(folder, 'session');
  const session = {
    v: 1,
    iss: identity.issuer,
    sub: user.sub,
    email: user.email,
    name: user.name,
    username: user.preferred_username,
    access_token: tokens.access_token,
    refresh_token: tokens.refresh_token,
    client_id: tokens.client_id,
    expires_at: Date.now() + tokens.expires_in * 1000,
    refresh_attempt: '',
  };
  await writeFile(file, identity.sessionFileText(session), { mode: 0o600 });
  return file;
}

/** Whether the process still runs (a zombie waiting for its parent has ended). */
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
};

/**
 * Stops a daemon that the app started and let go, found through its health answer, and waits
 * until it has ended, so that it writes nothing into a sandbox removed right after.
 */
export async function stopDaemon(guiAddress, { timeoutMs = 10_000 } = {}) {
  let pid;
  try {
    const health = await (await fetch(`http://${guiAddress}/health`, { signal: AbortSignal.timeout(5_000) })).json();
    if (Number.isInteger(health.pid) && health.pid > 0) pid = health.pid;
  } catch {
    return; // none running
  }
  if (pid === undefined) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + timeoutMs;
  while (alive(pid)) {
    if (Date.now() > deadline) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
      return;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}
