// A signed-in desktop for end-to-end tests and benchmarks: the sandbox identity service on a
// port the OS picks (dev builds read its issuer from PAVO_SANDBOX_ISSUER_URL) and a shared
// session file in the sandbox HOME whose tokens that service accepts.
import { spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { ROOT } from './harness.mjs';

export const SANDBOX_EMAIL = path.join(ROOT, 'tools', 'sandbox', 'email');
const IDENTITY_SERVER = path.join(ROOT, 'tools', 'sandbox', 'identity', 'server.mjs');

/** Starts the sandbox identity service; resolves with {issuer, control(path, body), stop()}. */
export async function startIdentityService() {
  const child = spawn(process.execPath, [IDENTITY_SERVER, '--port', '0', '--host', '127.0.0.1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      const line = out.split('\n');
      if (line.length > 1) resolve(Number(line[0].trim().match(/(\d+)\s*$/)[1]));
    });
    child.once('exit', (code) => reject(new Error(`identity service exited with ${code}`)));
  });
  const issuer = `http://127.0.0.1:${port}`;
  return {
    issuer,
    async control(route, body = {}) {
      const res = await fetch(`${issuer}/__control${route}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`control ${route}: ${res.status}`);
      return res.status === 204 ? null : res.json();
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

/** Writes HOME/.pavo/session for `user` with tokens minted by the service; returns its path. */
export async function signIn(identity, home, user = { sub: 'sandbox-user-1', email: 'user@sandbox.test', name: 'Sandbox User', preferred_username: 'sandbox' }) {
  await identity.control('/user', user);
  const tokens = await identity.control('/tokens', { sub: user.sub });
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
  await writeFile(file, JSON.stringify(session, null, 2), { mode: 0o600 });
  return file;
}

/** Stops a daemon that the app started and let go, found through its health answer. */
export async function stopDaemon(guiAddress) {
  try {
    const health = await (await fetch(`http://${guiAddress}/health`)).json();
    if (Number.isInteger(health.pid)) process.kill(health.pid, 'SIGTERM');
  } catch {
    // none running
  }
}
