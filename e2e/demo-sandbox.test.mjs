// The README's first command runs against the sandbox services in a sandbox folder: a HOME that
// holds a real PAVO session, mail database and browser cache keeps every byte of them while the
// demo signs in, starts the daemon and writes its own files.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { chromium } from 'playwright-core';
import { findPage, freePort, makeEnv, PAGE_URL, ROOT, spawnProcess, waitFor, waitForDevTools } from './harness.mjs';
import { startIdentityService, stopDaemon } from './identity-sandbox.mjs';

/** Every file under `dir` with its SHA-256, by relative path. */
async function snapshot(dir, prefix = '') {
  const out = {};
  for (const entry of await readdir(path.join(dir, prefix), { withFileTypes: true })) {
    const rel = path.join(prefix, entry.name);
    if (entry.isSymbolicLink()) out[rel] = 'symbolic link';
    else if (entry.isDirectory()) Object.assign(out, await snapshot(dir, rel));
    else out[rel] = createHash('sha256').update(await readFile(path.join(dir, rel))).digest('hex');
  }
  return out;
}

async function realLookingHome(home) {
  const files = {
    '.pavo/session': JSON.stringify({
      v: 1,
      iss: 'https://id.pavo.example',
      sub: 'real-user-42',
      email: 'real.person@pavo.example',
      name: 'Real Person',
      username: 'real',
      access_token: 'eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJyZWFsIn0.c2lnbmF0dXJl',
      refresh_token: 'rt-real-0123456789',
      client_id: 'client-real',
      expires_at: Date.now() + 3_600_000,
      refresh_attempt: '',
    }),
    '.pavo/tolva-desktop-client.json': '{"issuer":"https://id.pavo.example","client_id":"client-real","redirect_uri":"http://127.0.0.1:41234/callback"}',
    '.pavo/browser-agent/auth.json': '{"token":"agent"}',
    '.mail-mcp/local.db': 'SQLite format 3\u0000 real mail database bytes',
    '.mail-mcp/gui-session': 'real-gui-token\n',
    '.cache/pavo-mail/profile-0123/Preferences': '{"profile":"real"}',
    'Downloads/invoice.pdf': '%PDF-1.4 real',
  };
  for (const [rel, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(home, rel)), { recursive: true, mode: 0o700 });
    await writeFile(path.join(home, rel), text, { mode: 0o600 });
  }
}

/** xdg-open stand-in: notes HOME and the URL, then loads the URL like a browser would. */
async function installBrowser(root) {
  const bin = path.join(root, 'bin');
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'browser.mjs'), 'const reply = await fetch(process.argv[2]);\nawait reply.text();\n');
  const opener = ['#!/bin/sh', `printf '%s %s\\n' "$HOME" "$1" >> '${root}/opened.log'`, `"${process.execPath}" '${bin}/browser.mjs' "$1" >/dev/null 2>&1 &`, 'exit 0', ''];
  await writeFile(path.join(bin, 'xdg-open'), opener.join('\n'));
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  return bin;
}

test('the demo keeps the real ~/.pavo, ~/.mail-mcp and ~/.cache untouched and works in its sandbox folder', { timeout: 180_000 }, async () => {
  const root = await mkdtemp(path.join(os.tmpdir(), 'pavo-demo-e2e-'));
  try {
    const home = path.join(root, 'home');
    const demo = path.join(root, 'demo');
    await realLookingHome(home);
    const before = await snapshot(home);
    const bin = await installBrowser(root);
    const identity = await startIdentityService();
    const env = await makeEnv(
      { root, home, downloads: path.join(home, 'Downloads'), dbPath: path.join(home, '.mail-mcp', 'local.db') },
      {
        PATH: `${bin}:${process.env.PATH}`,
        PAVO_SANDBOX_ISSUER_URL: identity.issuer,
        PAVO_DEMO_DIR: demo,
        MAIL_SANDBOX_SEED: '0',
        EMAIL_BIN: undefined,
        MAIL_MCP_DB_PATH: undefined,
        // What a desktop session may carry; the demo must not follow these out of its folder.
        PAVO_SESSION_PATH: path.join(home, '.pavo', 'session'),
        MAIL_MCP_GUI_SESSION_PATH: path.join(home, '.mail-mcp', 'gui-session'),
      },
    );
    try {
      await demoRun(env, root, async (page, proc) => {
        assert.ok(proc.stdout.includes(`PAVO Mail sandbox folder: ${demo}\n`), proc.stdout);
        await signInThroughTheBrowser(page);

        const opened = (await readFile(path.join(root, 'opened.log'), 'utf8')).trim().split('\n');
        assert.equal(opened.length, 1);
        assert.ok(opened[0].startsWith(`${home} ${identity.issuer}/oauth2/authorize?`), 'the browser runs with the real HOME');
        const written = await snapshot(demo);
        for (const rel of ['home/.pavo/session', 'home/.pavo/tolva-desktop-client.json', 'home/.mail-mcp/local.db']) {
          assert.ok(rel in written, `${rel} in the sandbox folder: ${Object.keys(written).join(', ')}`);
        }
        assert.ok(Object.keys(written).some((rel) => rel.startsWith('home/.cache/pavo-mail/')), 'the browser profile is in the sandbox folder');
      });
    } finally {
      await stopDaemon(env.MAIL_MCP_GUI_HTTP_ADDR);
      await identity.stop();
    }
    assert.deepEqual(await snapshot(home), before);
  } finally {
    await rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
});

/** Signs in through the stand-in browser and waits for the empty inbox of the new user. */
async function signInThroughTheBrowser(page) {
  await page.getByRole('button', { name: 'PAVO으로 로그인' }).click({ timeout: 30_000 });
  await page.getByText('메일 계정을 연결해 보세요').waitFor({ timeout: 60_000 });
}

/** One `scripts/start.sh` run: waits for the page, runs `work` on it, closes the window. */
async function demoRun(env, root, work) {
  const proc = spawnProcess({ env, executable: path.join(ROOT, 'scripts', 'start.sh'), cwd: root });
  let browser;
  try {
    await waitForDevTools(env.PAVO_REMOTE_DEBUGGING_PORT, proc, 60_000);
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${env.PAVO_REMOTE_DEBUGGING_PORT}`);
    await work(await findPage(browser, PAGE_URL, proc, 60_000), proc);
  } finally {
    if (browser) {
      const session = await browser.newBrowserCDPSession().catch(() => null);
      await session?.send('Browser.close').catch(() => {});
      await browser.close().catch(() => {});
    }
    await waitFor(() => proc.status !== null, { timeoutMs: 20_000, what: 'start.sh to end' }).catch(() => proc.signalGroup('SIGKILL'));
  }
  assert.equal(proc.status.code, 0, proc.stderr);
}

// A folder of its own for sandbox runs of start.sh: its root, the demo folder, the environment
// (HOME under the root) and the issuer. Nothing listens at its issuer: start.sh starts the sandbox identity
// service itself, each run.
async function demoFolder(prefix) {
  const root = await mkdtemp(path.join(os.tmpdir(), prefix));
  const home = path.join(root, 'home');
  const demo = path.join(root, 'demo');
  await mkdir(home, { recursive: true });
  const bin = await installBrowser(root);
  const issuer = `http://127.0.0.1:${await freePort()}`;
  const env = await makeEnv(
    { root, home, downloads: path.join(home, 'Downloads'), dbPath: path.join(home, '.mail-mcp', 'local.db') },
    { PATH: `${bin}:${process.env.PATH}`, PAVO_SANDBOX_ISSUER_URL: issuer, PAVO_DEMO_DIR: demo, MAIL_SANDBOX_SEED: '0', EMAIL_BIN: undefined, MAIL_MCP_DB_PATH: undefined },
  );
  return { root, demo, env, issuer };
}

test('a second demo start in the same folder signs in again with the client saved by the first', { timeout: 300_000 }, async () => {
  const { root, demo, env, issuer } = await demoFolder('pavo-demo-again-e2e-');
  const clientFile = path.join(demo, 'home', '.pavo', 'tolva-desktop-client.json');
  let halfRequest;
  try {
    await demoRun(env, root, async (page) => {
      await signInThroughTheBrowser(page);
      await page.getByRole('button', { name: /메뉴/ }).click();
      await page.getByRole('button', { name: '로그아웃' }).click();
      await page.getByRole('button', { name: 'PAVO으로 로그인' }).waitFor({ timeout: 20_000 });
      // A client still sending its request when the window closes must not keep the service
      // (and its port) alive after start.sh has ended.
      halfRequest = net.connect(Number(new URL(issuer).port), '127.0.0.1');
      halfRequest.on('error', () => {});
      await new Promise((resolve) => halfRequest.once('connect', resolve));
      halfRequest.write('GET /.well-known/openid-configuration HTTP/1.1\r\nHost: 127.0.0.1\r\n');
    });
    assert.deepEqual(await identityProcesses(demo), [], 'the first run\'s identity service has ended with start.sh');
    const saved = JSON.parse(await readFile(clientFile, 'utf8'));
    assert.equal(saved.issuer, issuer);

    await demoRun(env, root, signInThroughTheBrowser);
    const opened = (await readFile(path.join(root, 'opened.log'), 'utf8')).trim().split('\n');
    assert.equal(opened.length, 2);
    const second = new URL(opened[1].split(' ')[1]);
    assert.equal(second.searchParams.get('client_id'), saved.client_id, 'the second start reuses the saved client');
    assert.equal(JSON.parse(await readFile(clientFile, 'utf8')).client_id, saved.client_id);
  } finally {
    halfRequest?.destroy();
    await stopDaemon(env.MAIL_MCP_GUI_HTTP_ADDR);
    await rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
});

/** Command lines of the running sandbox identity services that keep their data under `demo`. */
async function identityProcesses(demo) {
  const found = [];
  for (const pid of (await readdir('/proc')).filter((name) => /^\d+$/.test(name))) {
    const cmdline = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    if (cmdline.includes('identity/server.mjs') && cmdline.includes(path.join(demo, 'identity'))) found.push(cmdline.replaceAll('\0', ' '));
  }
  return found;
}

test('another user\'s program on the sandbox identity port: start.sh names it and starts nothing', { skip: process.getuid() !== 0 && 'needs root to run a program as another user (setpriv)' }, async () => {
  const root = await mkdtemp(path.join(os.tmpdir(), 'pavo-demo-'));
  // A listener of uid 65534 that reports every byte it is sent.
  const script = "const s=require('node:net').createServer((c)=>{c.on('data',(d)=>console.log('bytes '+d.length));c.on('error',()=>{})});s.listen(0,'127.0.0.1',()=>console.log('port '+s.address().port))";
  const squatter = spawnProcess({ env: { PATH: process.env.PATH }, executable: 'setpriv', args: ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script], cwd: '/' });
  try {
    const port = Number((await waitFor(() => squatter.stdout.match(/port (\d+)/), { what: 'the listener of another user' }))[1]);
    const env = await makeEnv(
      { root, home: path.join(root, 'home'), downloads: path.join(root, 'home', 'Downloads'), dbPath: path.join(root, 'db', 'local.db') },
      { PAVO_SANDBOX_ISSUER_URL: `http://127.0.0.1:${port}`, PAVO_DEMO_DIR: path.join(root, 'demo'), EMAIL_BIN: undefined, MAIL_MCP_DB_PATH: undefined },
    );
    const run = spawnProcess({ env, executable: path.join(ROOT, 'scripts', 'start.sh'), cwd: root });
    await waitFor(() => run.status !== null, { timeoutMs: 60_000, what: 'start.sh to end' }).catch(() => run.signalGroup('SIGKILL'));
    assert.equal(run.status.code, 1, run.stderr);
    assert.match(run.stderr, new RegExp(`127\\.0\\.0\\.1:${port}, the sandbox identity service's port, is held by a program of another user \\(uid 65534\\); PAVO Mail was not started`));
    assert.doesNotMatch(squatter.stdout, /bytes/, 'the program of another user was sent something');
  } finally {
    squatter.signalGroup('SIGTERM');
    await squatter.exited;
    await rm(root, { recursive: true, force: true });
  }
});

/**
 * The processes running with the sandbox HOME that start.sh gives everything it starts in `demo`
 * (the app, its browser, the daemon, the identity service): pid → command line. A process that
 * has ended has no environment left to read and is not counted.
 */
async function sandboxProcesses(demo) {
  const home = `HOME=${path.join(demo, 'home')}`;
  const found = new Map();
  for (const pid of (await readdir('/proc')).filter((name) => /^\d+$/.test(name))) {
    const environ = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '');
    if (!environ.split('\0').includes(home)) continue;
    found.set(Number(pid), (await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).replaceAll('\0', ' ').trim());
  }
  return found;
}

const listing = (processes) => [...processes].map(([pid, cmdline]) => `${pid} ${cmdline}`).join('\n');

// A launcher, `timeout` or a service manager ends start.sh by signalling it alone: the window
// closes as if the app itself had been asked, the daemon and identity service this run started
// go with it, a daemon that was there before stays, and the status is the app's (0 after a
// request to end), also when a second signal comes while the window is closing.
for (const { signals, daemonBefore } of [
  { signals: ['SIGTERM'], daemonBefore: false },
  { signals: ['SIGINT', 'SIGINT'], daemonBefore: false },
  { signals: ['SIGHUP'], daemonBefore: true },
]) {
  const what = `${signals.join(' + ')} to start.sh${daemonBefore ? ' (the daemon of an earlier start running)' : ''} ends the window and what this run started, with the app's status`;
  test(what, { timeout: 180_000 }, async () => {
    const { root, demo, env } = await demoFolder('pavo-demo-signal-e2e-');
    const health = async () => {
      try {
        return await (await fetch(`http://${env.MAIL_MCP_GUI_HTTP_ADDR}/health`, { signal: AbortSignal.timeout(3_000) })).json();
      } catch {
        return null;
      }
    };
    let proc;
    try {
      let earlierDaemon;
      if (daemonBefore) {
        // A window closed as usual leaves its daemon running for the next start.
        await demoRun(env, root, signInThroughTheBrowser);
        earlierDaemon = (await health())?.pid;
        assert.ok(Number.isInteger(earlierDaemon), 'the daemon runs on after the window closed');
      }

      proc = spawnProcess({ env, executable: path.join(ROOT, 'scripts', 'start.sh'), cwd: root });
      await waitForDevTools(env.PAVO_REMOTE_DEBUGGING_PORT, proc, 60_000);
      const browser = await chromium.connectOverCDP(`http://127.0.0.1:${env.PAVO_REMOTE_DEBUGGING_PORT}`);
      try {
        const page = await findPage(browser, PAGE_URL, proc, 60_000);
        // The daemon is started once a user has signed in (at once when the session is there).
        if (!daemonBefore) await signInThroughTheBrowser(page);
      } finally {
        await browser.close().catch(() => {});
      }
      const daemon = (await waitFor(health, { timeoutMs: 30_000, what: 'the sandbox daemon' })).pid;
      if (daemonBefore) assert.equal(daemon, earlierDaemon, 'the app uses the daemon that was running');
      const running = await sandboxProcesses(demo);
      const commands = [...running.values()];
      for (const [part, name] of [['pavo-mail', 'the app'], ['chromium', 'its browser'], ['tools/sandbox/email', 'the daemon'], ['identity/server.mjs', 'the identity service']]) {
        assert.ok(commands.some((command) => command.includes(part)), `${name} runs before the signal:\n${listing(running)}`);
      }

      for (const [i, signal] of signals.entries()) {
        // Two signals sent at once may reach the script as one.
        if (i > 0) await new Promise((resolve) => setTimeout(resolve, 300));
        proc.child.kill(signal);
      }
      // The script's own end (its output may stay open in what it leaves behind).
      const { child } = proc;
      await waitFor(() => child.exitCode !== null || child.signalCode !== null, { timeoutMs: 30_000, what: 'start.sh to end after the signal' });
      assert.deepEqual({ code: child.exitCode, signal: child.signalCode }, { code: 0, signal: null }, proc.stderr);

      const expected = daemonBefore ? [daemon] : [];
      let left;
      await waitFor(
        async () => {
          left = await sandboxProcesses(demo);
          return [...left.keys()].join() === expected.join();
        },
        { timeoutMs: 10_000, what: 'the processes of the run to end' },
      ).catch(() => {});
      assert.equal(listing(left), listing(new Map(expected.map((pid) => [pid, running.get(pid)]))), 'left running after start.sh ended');
      if (daemonBefore) assert.equal((await health())?.pid, daemon, 'the earlier daemon still answers');
    } finally {
      if (proc && proc.child.exitCode === null && proc.child.signalCode === null) proc.signalGroup('SIGKILL');
      await stopDaemon(env.MAIL_MCP_GUI_HTTP_ADDR);
      // What the run left behind is ended here, so that a failure leaves nothing on the machine.
      for (const pid of (await sandboxProcesses(demo)).keys()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
      await waitFor(async () => (await sandboxProcesses(demo)).size === 0, { timeoutMs: 10_000, what: 'the sandbox processes to end' }).catch(() => {});
      await proc?.exited;
      await rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    }
  });
}
