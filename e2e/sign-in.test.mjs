// Browser sign-in end to end: the real window invokes pavo_auth_login, a stand-in for xdg-open
// plays the user's browser against the sandbox identity service, and the shell stores the
// session and the client registration for the next sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { freePort, launchApp, makeSandbox, removeSandbox, waitFor } from './harness.mjs';
import { startIdentityService } from './identity-sandbox.mjs';

/** Requests the identity service received at `requestPath`, oldest first. */
async function receivedRequests(identity, requestPath) {
  const reply = await fetch(`${identity.issuer}/__control/requests?path=${encodeURIComponent(requestPath)}`);
  return reply.json();
}

/**
 * A stand-in for xdg-open, first on PATH: notes the URL it was given and, like a browser, loads
 * it in the background, following the authorization redirect to the loopback callback.
 */
async function installBrowser(root) {
  const bin = path.join(root, 'browser-bin');
  await mkdir(bin, { recursive: true });
  const browser = [
    "import { appendFileSync, writeFileSync } from 'node:fs';",
    'const [, , dir, url] = process.argv;',
    'const reply = await fetch(url);',
    "appendFileSync(`${dir}/status.log`, `${reply.status}\\n`);",
    'writeFileSync(`${dir}/page.html`, await reply.text());',
    '',
  ].join('\n');
  await writeFile(path.join(bin, 'browser.mjs'), browser);
  const opener = [
    '#!/bin/sh',
    'dir=$(dirname "$0")',
    'printf "%s\\n" "$1" >> "$dir/opened.log"',
    `"${process.execPath}" "$dir/browser.mjs" "$dir" "$1" >/dev/null 2>&1 &`,
    'exit 0',
    '',
  ].join('\n');
  await writeFile(path.join(bin, 'xdg-open'), opener);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  return bin;
}

const modeOf = async (file) => (await stat(file)).mode & 0o777;

test('signs in through the browser, stores the session and reuses the registration', { timeout: 180_000 }, async () => {
  const identity = await startIdentityService();
  const sandbox = await makeSandbox();
  let app;
  try {
    const bin = await installBrowser(sandbox.root);
    app = await launchApp({
      sandbox,
      env: { PATH: `${bin}:${process.env.PATH}`, PAVO_SANDBOX_ISSUER_URL: identity.issuer },
    });
    const first = await app.invoke('pavo_auth_login');
    assert.equal(first.ok, true, first.error);
    assert.deepEqual(Object.keys(first.value), ['email', 'name', 'username', 'sub', 'expires_at']);
    assert.equal(first.value.sub, 'sandbox-user-1');
    assert.equal(first.value.email, 'user@sandbox.test');
    assert.equal(first.value.name, 'Sandbox User');
    assert.equal(first.value.username, 'sandbox');
    assert.ok(first.value.expires_at > Date.now() + 3_500_000);

    const opened = (await readFile(path.join(bin, 'opened.log'), 'utf8')).trim().split('\n');
    assert.equal(opened.length, 1);
    assert.ok(opened[0].startsWith(`${identity.issuer}/oauth2/authorize?response_type=code&client_id=`));
    const page = await waitFor(() => readFile(path.join(bin, 'page.html'), 'utf8').catch(() => ''), { what: 'the callback page' });
    assert.ok(page.includes('인증을 받았습니다. PAVO 앱으로 돌아가세요.'));
    assert.equal(await readFile(path.join(bin, 'status.log'), 'utf8'), '200\n');

    const pavoDir = path.join(sandbox.home, '.pavo');
    const sessionFile = path.join(pavoDir, 'session');
    const clientFile = path.join(pavoDir, 'tolva-desktop-client.json');
    assert.equal(await modeOf(sessionFile), 0o600);
    assert.equal(await modeOf(clientFile), 0o600);
    const session = JSON.parse(await readFile(sessionFile, 'utf8'));
    const clientText = await readFile(clientFile, 'utf8');
    const client = JSON.parse(clientText);
    assert.equal(clientText, JSON.stringify(client));
    assert.deepEqual(Object.keys(client), ['issuer', 'client_id', 'redirect_uri']);
    assert.equal(client.issuer, identity.issuer);
    assert.match(client.redirect_uri, /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
    assert.equal(session.iss, identity.issuer);
    assert.equal(session.sub, 'sandbox-user-1');
    assert.equal(session.client_id, client.client_id);
    assert.equal(session.expires_at, first.value.expires_at);

    const who = await app.invoke('pavo_identity');
    assert.equal(who.ok, true, who.error);
    assert.deepEqual(who.value, first.value);

    const second = await app.invoke('pavo_auth_login');
    assert.equal(second.ok, true, second.error);
    assert.equal(second.value.sub, 'sandbox-user-1');
    assert.equal((await receivedRequests(identity, '/oauth2/register')).length, 1);
    const authorizations = await receivedRequests(identity, '/oauth2/authorize');
    assert.equal(authorizations.length, 2);
    assert.equal(authorizations[1].query.client_id, client.client_id);
    assert.equal(authorizations[1].query.redirect_uri, client.redirect_uri);
    assert.equal(await readFile(clientFile, 'utf8'), clientText);
    assert.equal(JSON.parse(await readFile(sessionFile, 'utf8')).expires_at, second.value.expires_at);
  } finally {
    // Closed as a user would: the browser ends cleanly and takes its singleton socket with it.
    const ended = await app?.close();
    if (process.env.PAVO_E2E_VERBOSE && ended) process.stderr.write(ended.stderr);
    await identity.stop();
    await removeSandbox(sandbox);
  }
});

/** A listener of uid 65534 (through setpriv) that counts the bytes it is sent. */
async function listenerOfAnotherUser() {
  const script = `
    const server = require('node:net').createServer((socket) => {
      socket.on('error', () => {});
      socket.on('data', (d) => console.log('bytes ' + d.length));
    });
    server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
  `;
  const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const state = { port: 0, bytes: 0 };
  child.stdout.setEncoding('utf8').on('data', (text) => {
    for (const [, key, value] of text.matchAll(/(port|bytes) (\d+)/g)) {
      if (key === 'port') state.port = Number(value);
      else state.bytes += Number(value);
    }
  });
  await waitFor(() => state.port !== 0, { what: 'the listener of another user' });
  return { state, stop: () => child.kill() };
}

test('another user\'s program on the loopback identity service\'s port: the sign-in names it, opens no browser and sends it nothing', { timeout: 120_000, skip: process.getuid() !== 0 && 'needs root to run a program as another user (setpriv)' }, async () => {
  const theirs = await listenerOfAnotherUser();
  const sandbox = await makeSandbox();
  let app;
  try {
    const issuer = `http://127.0.0.1:${theirs.state.port}`;
    // A registration kept from when the service on that port was ours: nothing is asked of it before the browser.
    const pavoDir = path.join(sandbox.home, '.pavo');
    await mkdir(pavoDir, { recursive: true, mode: 0o700 });
    const clientText = JSON.stringify({ issuer, client_id: 'client-1', redirect_uri: `http://127.0.0.1:${await freePort()}/callback` });
    await writeFile(path.join(pavoDir, 'tolva-desktop-client.json'), clientText, { mode: 0o600 });
    const bin = await installBrowser(sandbox.root);
    app = await launchApp({ sandbox, env: { PATH: `${bin}:${process.env.PATH}`, PAVO_SANDBOX_ISSUER_URL: issuer } });
    const result = await app.invoke('pavo_auth_login');
    assert.deepEqual(result, {
      ok: false,
      error: `Browser could not be opened for PAVO login: identity service address 127.0.0.1:${theirs.state.port} belongs to a program of another user (uid 65534); it was sent nothing`,
    });
    assert.equal(existsSync(path.join(bin, 'opened.log')), false, 'the browser was opened');
    assert.equal(theirs.state.bytes, 0, 'the listener was sent bytes');
  } finally {
    await app?.close();
    theirs.stop();
    await removeSandbox(sandbox);
  }
});
