// The shell's daemon commands from the real window: identity gate, daemon start, owner file,
// token, sign-out and the fixed Gmail answer.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { chmod, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ROOT, launchApp, makeSandbox, removeSandbox, waitFor } from './harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from './identity-sandbox.mjs';

const SHOTS = path.join(ROOT, 'build', 'e2e-screenshots');

const GMAIL_NOTICE = 'Gmail은 Google 계정 > 보안 > 앱 비밀번호의 16자리로 연결하세요. 별도 로그인 창을 띄우지 않습니다.';

let identity;
before(async () => {
  identity = await startIdentityService();
});
after(async () => {
  await identity?.stop();
});

/** A TCP listener that counts connections and never answers. */
async function countingListener() {
  const server = net.createServer((socket) => {
    server.count += 1;
    socket.on('error', () => {});
  });
  server.count = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

/** EMAIL_BIN: the sandbox daemon behind a wrapper that notes each start in `starts`. */
async function loggingDaemon(sandbox) {
  const wrapper = path.join(sandbox.root, 'email');
  const starts = path.join(sandbox.root, 'starts');
  await writeFile(wrapper, `#!/bin/sh\necho "$@" >> '${starts}'\nexec '${SANDBOX_EMAIL}' "$@"\n`);
  await chmod(wrapper, 0o755);
  return { wrapper, starts };
}

test('signed out: gui_session refuses before any health request; pavo_identity is null and unbinds', async () => {
  const sandbox = await makeSandbox();
  const listener = await countingListener();
  const guiSession = path.join(sandbox.root, 'gui-session');
  let app;
  try {
    app = await launchApp({
      sandbox,
      env: {
        PAVO_SANDBOX_ISSUER_URL: identity.issuer,
        MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${listener.address().port}`,
        MAIL_MCP_GUI_SESSION_PATH: guiSession,
      },
    });
    await writeFile(`${guiSession}.owner`, 'someone-else\n');
    assert.deepEqual(await app.invoke('gui_session'), { ok: false, error: 'PAVO Mail identity must be verified' });
    assert.equal(listener.count, 0);
    assert.deepEqual(await app.invoke('pavo_identity'), { ok: true, value: null });
    assert.equal(existsSync(`${guiSession}.owner`), false);
  } finally {
    await app?.close();
    listener.close();
    await removeSandbox(sandbox);
  }
});

test('signed in: gui_session starts the daemon once, binds the owner and returns the token; login_google; pavo_logout twice', async () => {
  const sandbox = await makeSandbox();
  const guiSession = path.join(sandbox.root, 'gui-session');
  const owner = `${guiSession}.owner`;
  let app;
  try {
    const sessionFile = await signIn(identity, sandbox.home, { sub: 'sub-e2e-1', email: 'e2e@sandbox.test', name: 'E2E', preferred_username: 'e2e' });
    const { wrapper, starts } = await loggingDaemon(sandbox);
    app = await launchApp({
      sandbox,
      env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: wrapper, MAIL_MCP_GUI_SESSION_PATH: guiSession, MAIL_SANDBOX_SEED: '0' },
    });
    // The page's own start-up asks for the session first (and so starts the daemon); wait until
    // it has settled on the empty inbox so the calls below meet a running daemon.
    await app.page.getByText('메일 계정을 연결해 보세요').waitFor({ timeout: 30_000 });
    const first = await app.invoke('gui_session');
    assert.equal(first.ok, true, first.error);
    assert.equal(first.value, (await readFile(guiSession, 'utf8')).trim());
    assert.equal(await readFile(owner, 'utf8'), 'sub-e2e-1\n');
    assert.equal(statSync(owner).mode & 0o777, 0o600);
    const health = await (await fetch(`http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}/health`)).json();
    assert.equal(health.databasePath, sandbox.dbPath);

    assert.deepEqual(await app.invoke('gui_session'), first);
    assert.equal(await readFile(starts, 'utf8'), 'daemon\n', 'the daemon was started exactly once');

    const identityAnswer = await app.invoke('pavo_identity');
    assert.equal(identityAnswer.value?.sub, 'sub-e2e-1');
    assert.deepEqual(await app.invoke('login_google', { url: 'https://accounts.google.com/' }), { ok: false, error: GMAIL_NOTICE });
    await rm(owner);
    assert.deepEqual(await app.invoke('login_google', { url: 'x' }), { ok: false, error: 'PAVO Mail identity must be verified' });
    assert.equal((await app.invoke('pavo_identity')).value?.sub, 'sub-e2e-1');

    assert.deepEqual(await app.invoke('pavo_logout'), { ok: true, value: null });
    assert.equal(existsSync(sessionFile), false);
    assert.equal(existsSync(owner), false);
    assert.deepEqual(await app.invoke('pavo_logout'), { ok: true, value: null });
    assert.equal(existsSync(owner), false);
    assert.deepEqual(await app.invoke('login_google', { url: 'x' }), { ok: false, error: 'PAVO login required' });
  } finally {
    // The app first: while it runs, the page's next request would start the daemon again.
    if (app) {
      await app.close();
      await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
    }
    await removeSandbox(sandbox);
  }
});

/** The ids of the processes that have ended but wait for process `parent` to collect them. */
function endedChildrenOf(parent) {
  const ended = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (state === 'Z' && Number(ppid) === parent) ended.push(Number(name));
  }
  return ended;
}

test('signed in, the daemon stopped: gui_session starts another, which ends at once on the taken address and does not stay behind as the shell\'s defunct child', async () => {
  const sandbox = await makeSandbox();
  const guiSession = path.join(sandbox.root, 'gui-session');
  // Each start notes its id; the daemon is run, not replaced, so its end is noted as well.
  const wrapper = path.join(sandbox.root, 'email');
  const starts = path.join(sandbox.root, 'starts');
  await writeFile(wrapper, `#!/bin/sh\necho "start $$" >> '${starts}'\n'${SANDBOX_EMAIL}' "$@"\necho "end $$" >> '${starts}'\n`);
  await chmod(wrapper, 0o755);
  const noted = async (word) => {
    const text = existsSync(starts) ? await readFile(starts, 'utf8') : '';
    return [...text.matchAll(new RegExp(`^${word} (\\d+)$`, 'gm'))].map((m) => Number(m[1]));
  };
  let app;
  let stopped;
  try {
    await signIn(identity, sandbox.home, { sub: 'sub-e2e-3', email: 'e2e3@sandbox.test', name: 'E2E', preferred_username: 'e2e3' });
    app = await launchApp({
      sandbox,
      env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: wrapper, MAIL_MCP_GUI_SESSION_PATH: guiSession, MAIL_SANDBOX_SEED: '0' },
    });
    await app.page.getByText('메일 계정을 연결해 보세요').waitFor({ timeout: 30_000 });
    const health = await (await fetch(`http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}/health`)).json();
    assert.equal((await noted('start')).length, 1, 'one daemon before the stop');
    stopped = health.pid;
    process.kill(stopped, 'SIGSTOP');

    // The stopped daemon holds the address but answers nothing: the health check gives up after
    // its second and the shell starts another daemon, which cannot take the address and ends.
    // Kept from an unhandled rejection when the window closes first, after a failed assertion.
    const asked = app.invoke('gui_session').catch((error) => ({ ok: false, error: String(error) }));
    const again = await waitFor(async () => {
      const ended = await noted('end');
      return ended.length > 0 && ended;
    }, { timeoutMs: 8_000, what: 'a second daemon to start and end' });
    assert.ok((await noted('start')).length >= 2);
    // Its wrapper writes the line just before it ends: give it that moment.
    await waitFor(() => again.every((pid) => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ')), { timeoutMs: 5_000, what: 'the second daemon to end' });
    assert.deepEqual(endedChildrenOf(app.proc.pid), [], 'defunct children of pavo-mail');

    process.kill(stopped, 'SIGCONT');
    stopped = undefined;
    const answer = await asked;
    assert.equal(answer.ok, true, answer.error);
    assert.equal(answer.value, (await readFile(guiSession, 'utf8')).trim());
    assert.deepEqual(endedChildrenOf(app.proc.pid), [], 'defunct children of pavo-mail');
  } finally {
    if (stopped) process.kill(stopped, 'SIGCONT');
    if (app) {
      await app.close();
      await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
    }
    await removeSandbox(sandbox);
  }
});

/**
 * A daemon impostor run as another user (uid 65534, through setpriv): it answers /health as a
 * daemon of `databasePath` would and counts the bytes it was sent.
 */
async function impostorOfAnotherUser(databasePath) {
  const script = `
    const net = require('node:net');
    const body = JSON.stringify({ ok: true, service: 'email', gui: true, ownerIsolation: true, databasePath: process.argv[1] });
    let bytes = 0;
    const server = net.createServer((socket) => {
      socket.on('error', () => {});
      socket.on('data', (d) => {
        bytes += d.length;
        console.log('bytes ' + bytes);
        socket.end('HTTP/1.1 200 OK\\r\\ncontent-type: application/json\\r\\ncontent-length: ' + body.length + '\\r\\nconnection: close\\r\\n\\r\\n' + body);
      });
    });
    server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
  `;
  const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script, databasePath], { stdio: ['ignore', 'pipe', 'inherit'] });
  const state = { port: 0, bytes: 0 };
  child.stdout.setEncoding('utf8').on('data', (text) => {
    for (const [, key, value] of text.matchAll(/(port|bytes) (\d+)/g)) state[key] = Number(value);
  });
  await waitFor(() => state.port !== 0, { what: 'the impostor to listen' });
  return { state, stop: () => child.kill() };
}

test('signed in, a program of another user on the daemon address: it gets no byte and no token is handed out, no daemon is started, the window says so', { skip: process.getuid() !== 0 && 'needs root to run a program as another user (setpriv)' }, async () => {
  const sandbox = await makeSandbox();
  const guiSession = path.join(sandbox.root, 'gui-session');
  const impostor = await impostorOfAnotherUser(sandbox.dbPath);
  let app;
  try {
    await signIn(identity, sandbox.home, { sub: 'sub-e2e-2', email: 'e2e2@sandbox.test', name: 'E2E', preferred_username: 'e2e2' });
    const { wrapper, starts } = await loggingDaemon(sandbox);
    // A token left by an earlier run of our own daemon: it must not be handed out for another
    // user's program.
    await writeFile(guiSession, 'stale-token\n', { mode: 0o600 });
    app = await launchApp({
      sandbox,
      env: {
        PAVO_SANDBOX_ISSUER_URL: identity.issuer,
        EMAIL_BIN: wrapper,
        MAIL_MCP_GUI_SESSION_PATH: guiSession,
        MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${impostor.state.port}`,
      },
    });
    const error = `selected GUI endpoint 127.0.0.1:${impostor.state.port} belongs to a program of another user (uid 65534), not to this user's Mail daemon; choose a free MAIL_MCP_GUI_HTTP_ADDR`;
    assert.deepEqual(await app.invoke('gui_session'), { ok: false, error });
    // The window's own start-up meets the same refusal and shows its error with a retry.
    await app.page.getByText('메일 서비스에 연결하지 못했습니다').first().waitFor({ timeout: 30_000 });
    await app.page.getByRole('button', { name: '다시 시도' }).waitFor();
    await mkdir(SHOTS, { recursive: true });
    await app.page.screenshot({ path: path.join(SHOTS, 'daemon-of-another-user-light.png') });
    assert.equal(impostor.state.bytes, 0, 'the impostor was sent a request');
    assert.equal(existsSync(starts), false, 'a daemon was started');
  } finally {
    await app?.close();
    impostor.stop();
    await removeSandbox(sandbox);
  }
});
