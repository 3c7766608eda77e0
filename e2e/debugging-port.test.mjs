/* global window, document */
// The remote-debugging port of the real app: served by the shell, not by the browser; this
// user's tools get in (the whole e2e suite attaches through it), another user's do not.
// Clients run as another user (uid 65534) through setpriv, which needs root (as in CI).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { chromium } from 'playwright-core';
import { connect } from './devtools-ws.mjs';
import { ROOT, PAGE_URL, freePort, launchApp, makeEnv, makeSandbox, removeSandbox, runToExit } from './harness.mjs';

const asRoot = process.getuid() === 0;
const NOBODY = ['--reuid=65534', '--regid=65534', '--clear-groups'];

/** Runs `node -e script args...` as uid 65534 and returns its standard output, trimmed. */
function runAsNobody(script, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn('setpriv', [...NOBODY, process.execPath, '--input-type=module', '-e', script, ...args], {
      cwd: ROOT,
      env: { PATH: process.env.PATH, HOME: '/tmp' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`exit ${code}: ${err}`))));
  });
}

// Connects to the port, sends one request, and prints how many bytes came back before the
// connection ended (and how it ended).
const RAW_CLIENT = `
import net from 'node:net';
const [port, request] = process.argv.slice(1);
const socket = net.connect(Number(port), '127.0.0.1');
let bytes = 0;
socket.on('connect', () => socket.write(request));
socket.on('data', (d) => (bytes += d.length));
socket.on('error', () => {});
socket.setTimeout(5000, () => { console.log(JSON.stringify({ bytes, ended: 'timeout' })); process.exit(0); });
socket.on('close', () => { console.log(JSON.stringify({ bytes, ended: 'closed' })); process.exit(0); });
`;

/** The browser processes of the app: its direct children started with the debugging pipe. */
async function browserCommandLines(appPid) {
  const lines = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = await readFile(`/proc/${entry}/status`, 'utf8');
      if (Number(/^PPid:\s+(\d+)/m.exec(status)?.[1]) !== appPid) continue;
      const argv = (await readFile(`/proc/${entry}/cmdline`, 'utf8')).split('\0');
      if (argv.includes('--remote-debugging-pipe')) lines.push(argv);
    } catch {
      // the process went away
    }
  }
  return lines;
}

describe('the remote-debugging port', () => {
  let app;
  let port;
  before(async () => {
    app = await launchApp();
    port = app.env.PAVO_REMOTE_DEBUGGING_PORT;
  });
  after(async () => {
    await app?.close();
  });

  test('the browser keeps only its pipe: no port of its own', async () => {
    const lines = await browserCommandLines(app.proc.pid);
    assert.equal(lines.length, 1);
    assert.ok(!lines[0].some((arg) => arg.startsWith('--remote-debugging-port')), lines[0].join(' '));
    assert.ok(!lines[0].some((arg) => arg.startsWith('--remote-debugging-address')));
  });

  test('this user: version, target list and a second client beside the harness', async () => {
    const version = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
    assert.match(version.Browser, /^(Chrome|Chromium)\//);
    assert.match(version.webSocketDebuggerUrl, new RegExp(`^ws://127\\.0\\.0\\.1:${port}/devtools/browser/[0-9a-f-]{36}$`));
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const page = list.find((t) => t.url === PAGE_URL);
    assert.equal(page?.type, 'page');
    assert.equal(page.webSocketDebuggerUrl, `ws://127.0.0.1:${port}/devtools/page/${page.id}`);

    // A second tool at the same time: its own view of the page, its own evaluation, and
    // leaving it does not disturb the first.
    const second = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    const other = second.contexts()[0].pages().find((p) => p.url() === PAGE_URL);
    assert.ok(other);
    await other.evaluate(() => (window.__secondTool = 41));
    assert.equal(await app.page.evaluate(() => window.__secondTool + 1), 42);
    // A session the tool attaches itself (Target.attachToTarget) and a browser session of its
    // own (Target.attachToBrowserTarget), beside the ones it auto-attached.
    const cdp = await second.contexts()[0].newCDPSession(other);
    const evaluated = await cdp.send('Runtime.evaluate', { expression: 'window.__secondTool * 2', returnByValue: true });
    assert.equal(evaluated.result.value, 82);
    await cdp.detach();
    const browserSession = await second.newBrowserCDPSession();
    const { targetInfos } = await browserSession.send('Target.getTargets');
    assert.ok(targetInfos.some((t) => t.type === 'page' && t.url === PAGE_URL));
    await browserSession.detach();
    await second.close();
    assert.equal(await app.page.evaluate(() => document.title), 'PAVO Mail');
    const invoked = await app.invoke('gui_api_base');
    assert.equal(invoked.ok, true);
  });

  test('this user: the page endpoint is a session of its own on the app page', async () => {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const ws = await connect(list.find((t) => t.url === PAGE_URL).webSocketDebuggerUrl);
    try {
      const title = await ws.send('Runtime.evaluate', { expression: 'document.title' });
      assert.deepEqual(title, { id: 1, result: { result: { type: 'string', value: 'PAVO Mail' } } });
      // Its events come as on a connection of its own: without a session id.
      await ws.send('Runtime.enable');
      assert.ok(ws.events.some((e) => e.method === 'Runtime.executionContextCreated' && !('sessionId' in e)));
      const unknown = await ws.send('Runtime.evaluate', { expression: '1' }, 'NOT-A-SESSION');
      assert.equal(unknown.error.code, -32001);
    } finally {
      ws.close();
    }
    assert.equal(await app.page.evaluate(() => 1 + 1), 2);
  });

  test('another user: closed before any byte, for HTTP and for WebSocket', { skip: !asRoot && 'needs root' }, async () => {
    const version = `GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const pagePath = new URL(list.find((t) => t.url === PAGE_URL).webSocketDebuggerUrl).pathname;
    const upgrade =
      `GET ${pagePath} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n';
    for (const request of [version, upgrade]) {
      const result = JSON.parse(await runAsNobody(RAW_CLIENT, [port, request]));
      assert.deepEqual(result, { bytes: 0, ended: 'closed' });
    }
    // Playwright itself, run as that user, gets nowhere.
    const attempt = await runAsNobody(
      `import { chromium } from 'playwright-core';
       try { await chromium.connectOverCDP('http://127.0.0.1:${port}', { timeout: 10000 }); console.log('connected'); }
       catch (e) { console.log('refused: ' + String(e.message).split('\\n')[0]); }
       process.exit(0);`,
    );
    // Refused at the first request: the connection ends without an answer.
    assert.match(attempt, /^refused: .*(socket hang up|ECONNRESET|other side closed)/);
    assert.match(app.stderr, /PAVO Mail refused a remote-debugging connection from uid 65534/);
    // Our own attachment is untouched.
    assert.equal(await app.page.evaluate(() => 6 * 7), 42);
  });
});

describe('the remote-debugging port at start-up', () => {
  test('a port held by another user ends start-up with a message', { skip: !asRoot && 'needs root' }, async () => {
    const port = await freePort();
    const holder = spawn(
      'setpriv',
      [...NOBODY, process.execPath, '-e',
        `require('node:net').createServer().listen(${port}, '127.0.0.1', () => console.log('up')); setTimeout(() => {}, 60000);`],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    try {
      await new Promise((resolve, reject) => {
        holder.stdout.once('data', resolve);
        holder.once('exit', () => reject(new Error('the holder did not start')));
      });
      const sandbox = await makeSandbox();
      try {
        const env = await makeEnv(sandbox, { PAVO_REMOTE_DEBUGGING_PORT: String(port) });
        const result = await runToExit({ env });
        assert.equal(result.code, 1);
        assert.equal(
          result.stderr,
          `PAVO Mail: The remote-debugging port 127.0.0.1:${port} is already taken by a program of another user ` +
            '(uid 65534); set PAVO_REMOTE_DEBUGGING_PORT to a free port, or to 0 to turn remote debugging off\n',
        );
      } finally {
        await removeSandbox(sandbox);
      }
    } finally {
      holder.kill('SIGKILL');
    }
  });

  test('a value that is not a port ends start-up with a message', async () => {
    const sandbox = await makeSandbox();
    try {
      const env = await makeEnv(sandbox, { PAVO_REMOTE_DEBUGGING_PORT: '93o2' });
      const result = await runToExit({ env });
      assert.equal(result.code, 1);
      assert.equal(
        result.stderr,
        'PAVO Mail: PAVO_REMOTE_DEBUGGING_PORT must be a port number from 1 to 65535, or 0 to turn remote debugging off\n',
      );
    } finally {
      await removeSandbox(sandbox);
    }
  });
});
