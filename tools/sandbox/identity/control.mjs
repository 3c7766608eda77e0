// Starting the sandbox identity service from Node tests and talking to its control API.
//
//   const identity = await startIdentityService();
//   env.PAVO_SANDBOX_ISSUER_URL = identity.issuer;          // a dev build signs in there
//   await writeFile(sessionPath, identity.sessionFileText(await identity.signedInSession()));
//   await identity.script('/userinfo', [{ status: 500 }]);
//   await identity.stop();
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs');

/**
 * Starts the service on the given port, else one the OS picks; resolves once it listens. With
 * `dataDir` it keeps its clients and tokens there across restarts.
 */
export function startIdentityService({ host = '127.0.0.1', port = 0, dataDir } = {}) {
  const extra = dataDir ? ['--data-dir', dataDir] : [];
  const child = spawn(process.execPath, [SERVER, '--port', String(port), '--host', host, ...extra], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const newline = out.indexOf('\n');
      if (newline < 0) return;
      const port = Number(out.slice(0, newline));
      resolve(new IdentityService(child, exited, `http://${host.includes(':') ? `[${host}]` : host}:${port}`, port));
    });
    child.once('exit', (code) => reject(new Error(`identity service exited ${code}: ${stderr}`)));
  });
}

export class IdentityService {
  constructor(child, exited, issuer, port) {
    this.child = child;
    this.exited = exited;
    this.issuer = issuer;
    this.port = port;
  }

  async control(method, route, body) {
    const res = await fetch(`${this.issuer}/__control${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`control ${method} ${route}: ${res.status} ${await res.text()}`);
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }

  /** The next requests to `route` get these answers ({status, body, headers, delay_ms, ...}). */
  script(route, responses) {
    return this.control('POST', '/script', { path: route, responses });
  }

  /** Recorded requests, oldest first; all of them without `route`. */
  requests(route = '') {
    return this.control('GET', `/requests?path=${encodeURIComponent(route)}`);
  }

  setUser(user) {
    return this.control('POST', '/user', user);
  }

  /** A session record for the sandbox user as a sign-in would store it, valid for an hour. */
  async signedInSession() {
    const tokens = await this.control('POST', '/tokens', {});
    return {
      v: 1,
      iss: this.issuer,
      sub: 'sandbox-user-1',
      email: 'user@sandbox.test',
      name: 'Sandbox User',
      username: 'sandbox',
      access_token: tokens.access_token,
      refresh_token: tokens.refresh_token,
      client_id: tokens.client_id,
      expires_at: Date.now() + tokens.expires_in * 1000,
    };
  }

  /** The session file's text for a record (keys in the file's order, two-space indent). */
  sessionFileText(session) {
    const keys = ['v', 'iss', 'sub', 'email', 'name', 'username', 'access_token', 'refresh_token', 'client_id', 'expires_at', 'refresh_attempt'];
    const entries = keys
      .filter((k) => k !== 'refresh_attempt' || session.refresh_attempt)
      .map((k) => `  ${JSON.stringify(k)}: ${JSON.stringify(session[k] ?? '')}`);
    return `{\n${entries.join(',\n')}\n}`;
  }

  async stop() {
    if (this.child.exitCode === null) this.child.kill('SIGTERM');
    await this.exited;
  }
}
