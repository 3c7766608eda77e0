// The shell's daemon commands from the real window: identity gate, daemon start, owner file,
// token, sign-out and the fixed Gmail answer.
import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import { chmod, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchApp, makeSandbox, removeSandbox } from './harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from './identity-sandbox.mjs';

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
    if (app) {
      await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
      await app.close();
    }
    await removeSandbox(sandbox);
  }
});
