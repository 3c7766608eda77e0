// @vitest-environment node
// The sandbox services answer only programs of the user who started them: a connection of
// another user (uid 65534 here) is closed before a byte of it is read, over IPv4 and IPv6.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';

import { startIdentityService } from './identity/control.mjs';

const EMAIL = path.join(path.dirname(fileURLToPath(import.meta.url)), 'email');
const asRoot = process.geteuid?.() === 0;
const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// Sends one whole request as uid 65534 and counts the bytes that come back within 3 s.
function bytesForAnotherUser(host, port, request) {
  const script = 'trap "" PIPE; exec 3<>"/dev/tcp/$0/$1" || exit 9; printf "%s" "$2" >&3 2>/dev/null; timeout 3 cat <&3 2>/dev/null | wc -c';
  return execFileSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/bin/bash', '-c', script, host, String(port), request], {
    encoding: 'utf8',
  }).trim();
}

async function startDaemon(host) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pavo-own-user-'));
  // The OS picks a free port for a throw-away listener; the daemon then takes it.
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, host, () => {
      const { port: picked } = probe.address();
      probe.close(() => resolve(picked));
    });
  });
  const addr = host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
  const child = spawn(EMAIL, ['daemon'], {
    env: { PATH: process.env.PATH, HOME: dir, MAIL_SANDBOX_SEED: '0', MAIL_MCP_GUI_HTTP_ADDR: addr, MAIL_MCP_DB_PATH: path.join(dir, 'mail.db') },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  cleanups.push(async () => {
    if (child.exitCode === null) child.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const base = `http://${addr}`;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`daemon exited ${child.exitCode}`);
    try {
      await fetch(`${base}/health`);
      return { port, base };
    } catch {
      await new Promise((r) => setTimeout(r, 30));
    }
  }
}

describe.skipIf(!asRoot)('sandbox services and other users', () => {
  for (const host of ['127.0.0.1', '::1']) {
    it(`the daemon on ${host} closes another user's connection unread and still answers ours`, async () => {
      const { port, base } = await startDaemon(host);
      expect(bytesForAnotherUser(host, port, 'GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')).toBe('0');
      const ours = await fetch(`${base}/health`);
      expect(ours.status).toBe(200);
      expect((await ours.json()).service).toBe('email');
    });

    it(`the identity service on ${host} closes another user's connection unread and still answers ours`, async () => {
      const service = await startIdentityService({ host });
      cleanups.push(() => service.stop());
      const register = JSON.stringify({ redirect_uris: ['http://127.0.0.1:4000/cb'], token_endpoint_auth_method: 'none' });
      const request = `POST /oauth2/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${register.length}\r\nConnection: close\r\n\r\n${register}`;
      expect(bytesForAnotherUser(host, service.port, request)).toBe('0');
      expect(await service.requests()).toEqual([]);
      const ours = await fetch(`${service.issuer}/oauth2/register`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: register });
      expect(ours.status).toBe(201);
      expect((await service.requests()).map((r) => r.path)).toEqual(['/oauth2/register']);
    });
  }
});
