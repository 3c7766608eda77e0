/* global document */
// The real window: page, embedded assets, the shell's own commands, the opener's scope and
// the single-instance claim per mail database and GUI port.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { existsSync, fstatSync, openSync, closeSync } from 'node:fs';
import path from 'node:path';
import {
  ROOT,
  PAGE_URL,
  freePort,
  launchApp,
  makeEnv,
  makeSandbox,
  removeSandbox,
  runToExit,
  waitFor,
} from './harness.mjs';

const DIST = path.join(ROOT, 'web', 'dist');

async function distFiles(dir = DIST, prefix = '') {
  const out = [];
  for (const entry of await readdir(path.join(dir, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...(await distFiles(dir, rel)));
    else out.push(rel);
  }
  return out.sort();
}

/** The lock file and ready marker of a database and port. */
function claimFiles(dbPath, port) {
  const base = `${dbPath}.desktop-${port}`;
  return { lock: `${base}.lock`, ready: `${base}.ready` };
}

const portOf = (address) => Number(address.slice(address.lastIndexOf(':') + 1));

/** True when nobody holds the flock on the file (util-linux flock, non-blocking). */
function lockIsFree(file) {
  return spawnSync('flock', ['-n', '-x', file, 'true']).status === 0;
}

describe('the window and its page', () => {
  let app;
  let sandbox;
  let openedLog;
  before(async () => {
    sandbox = await makeSandbox();
    // A recording stand-in for the system opener.
    const bin = path.join(sandbox.root, 'bin');
    openedLog = path.join(sandbox.root, 'opened.log');
    await mkdir(bin, { recursive: true });
    await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedLog}'\n`);
    await chmod(path.join(bin, 'xdg-open'), 0o755);
    app = await launchApp({ sandbox, env: { PATH: `${bin}:${process.env.PATH}`, PAVO_OPENER: path.join(bin, 'xdg-open') } });
  });
  after(async () => {
    await app?.close();
    if (sandbox) await removeSandbox(sandbox);
  });

  test('title, document and root element', async () => {
    const page = app.page;
    assert.equal(page.url(), PAGE_URL);
    assert.equal(await page.title(), 'PAVO Mail');
    const shape = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      ui: document.querySelector('meta[name="pavo-mail-ui"]')?.getAttribute('content'),
      moduleScripts: [...document.querySelectorAll('script[type="module"]')].map((s) => s.getAttribute('src')),
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href')),
      root: document.querySelectorAll('#pavo-mail-root').length,
    }));
    assert.equal(shape.lang, 'ko');
    assert.equal(shape.ui, 'mail-dashboard');
    assert.equal(shape.root, 1);
    const html = await readFile(path.join(DIST, 'index.html'), 'utf8');
    assert.equal(shape.moduleScripts.length, 1);
    assert.match(shape.moduleScripts[0], /^\/assets\/index-[\w-]+\.js$/);
    assert.ok(html.includes(`src="${shape.moduleScripts[0]}"`));
    for (const href of shape.styles) assert.ok(html.includes(`href="${href}"`));
    assert.equal(shape.styles.length, (html.match(/rel="stylesheet"/g) ?? []).length);
    assert.match(html, /<div id="pavo-mail-root"><\/div>/);
  });

  test('every asset is served byte-identical to the web build, unknown paths are 404', async () => {
    const files = await distFiles();
    assert.ok(files.includes('index.html') && files.includes('pavo-mail-ui.json'));
    for (const rel of files) {
      const served = await app.page.evaluate(async (key) => {
        const res = await fetch(key, { cache: 'no-store' });
        const bytes = new Uint8Array(await res.arrayBuffer());
        let binary = '';
        for (const b of bytes) binary += String.fromCharCode(b);
        return { status: res.status, type: res.headers.get('content-type'), base64: btoa(binary) };
      }, `/${rel}`);
      const expected = await readFile(path.join(DIST, rel));
      assert.equal(served.status, 200, rel);
      assert.ok(Buffer.from(served.base64, 'base64').equals(expected), `${rel} differs from web/dist`);
      const wanted = { '.html': 'text/html', '.js': 'javascript', '.css': 'text/css', '.json': 'application/json' }[path.extname(rel)];
      if (wanted) assert.ok(served.type?.includes(wanted), `${rel}: ${served.type}`);
    }
    const missing = await app.page.evaluate(async () => (await fetch('/assets/nope.js')).status);
    assert.equal(missing, 404);
  });

  test('the build manifest names the other assets with their hashes', async () => {
    const manifest = await app.page.evaluate(async () => (await fetch('/pavo-mail-ui.json')).json());
    assert.equal(manifest.version, 1);
    assert.equal(manifest.ui, 'mail-dashboard');
    assert.ok(manifest.modules.includes('web/src/main.tsx'));
    const others = (await distFiles()).filter((rel) => rel !== 'pavo-mail-ui.json');
    assert.deepEqual(Object.keys(manifest.files).sort(), others);
    for (const rel of others) {
      const digest = createHash('sha256').update(await readFile(path.join(DIST, rel))).digest('hex');
      assert.equal(manifest.files[rel], digest, rel);
    }
    for (const [source, digest] of Object.entries(manifest.sources)) {
      assert.equal(createHash('sha256').update(await readFile(path.join(ROOT, source))).digest('hex'), digest, source);
    }
  });

  test('gui_api_base answers with the daemon base URL', async () => {
    const port = portOf(app.env.MAIL_MCP_GUI_HTTP_ADDR);
    assert.deepEqual(await app.invoke('gui_api_base'), { ok: true, value: `http://127.0.0.1:${port}` });
  });

  test('open_url hands web and mail addresses to the opener; other schemes and unknown commands are refused', async () => {
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,x', 'custom://x', '/relative']) {
      const refused = await app.invoke('plugin:opener|open_url', { url });
      assert.equal(refused.ok, false, url);
      assert.ok(refused.error.length > 0, url);
    }
    for (const url of ['https://example.com/shell-open', 'mailto:someone@example.com']) {
      assert.deepEqual(await app.invoke('plugin:opener|open_url', { url }), { ok: true, value: null }, url);
    }
    const log = await waitFor(async () => {
      const text = existsSync(openedLog) ? await readFile(openedLog, 'utf8') : '';
      return text.includes('mailto:someone@example.com') && text.includes('https://example.com/shell-open') ? text : '';
    }, { what: 'the opener to run twice' });
    for (const url of ['javascript:', 'file:', 'data:', 'custom:', '/relative']) assert.ok(!log.includes(url), log);
    for (const name of ['no_such_command', 'GUI_API_BASE', 'plugin:fs|read_file']) {
      const unknown = await app.invoke(name);
      assert.equal(unknown.ok, false, name);
      assert.ok(unknown.error.includes(name), `${name}: ${unknown.error}`);
    }
  });

  test('open_path opens inside the download folder and refuses elsewhere', async () => {
    const { downloads, root } = app.sandbox;
    const inside = path.join(downloads, 'nested', 'report.pdf');
    const outside = path.join(root, 'outside.pdf');
    await mkdir(path.dirname(inside), { recursive: true });
    await writeFile(inside, 'pdf');
    await writeFile(outside, 'pdf');

    const refused = await app.invoke('plugin:opener|open_path', { path: outside });
    assert.equal(refused.ok, false);
    const opened = await app.invoke('plugin:opener|open_path', { path: inside });
    assert.deepEqual(opened, { ok: true, value: null });
    const log = await waitFor(async () => (existsSync(openedLog) ? readFile(openedLog, 'utf8') : ''), {
      what: 'the opener to run',
    });
    assert.ok(log.includes(inside), log);
    assert.ok(!log.includes(outside), log);
  });
});

describe('gui_api_base with other addresses', () => {
  test('unset address gives the default, IPv6 keeps its brackets', async () => {
    for (const [address, expected] of [
      [undefined, 'http://127.0.0.1:9854'],
      ['[::1]:9900', 'http://[::1]:9900'],
    ]) {
      const app = await launchApp({ env: { MAIL_MCP_GUI_HTTP_ADDR: address } });
      try {
        assert.deepEqual(await app.invoke('gui_api_base'), { ok: true, value: expected });
      } finally {
        await app.close();
      }
    }
  });

  test('an address that is not loopback ends start-up with its message', async () => {
    const sandbox = await makeSandbox();
    try {
      const env = await makeEnv(sandbox, { MAIL_MCP_GUI_HTTP_ADDR: '10.0.0.1:9854' });
      const result = await runToExit({ env });
      assert.equal(result.code, 1);
      assert.equal(result.stderr, 'PAVO Mail: MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port\n');
      assert.equal(result.stdout, '');
    } finally {
      await removeSandbox(sandbox);
    }
  });
});

describe('single instance per mail database and GUI port', () => {
  test('claim, ready marker, second instance, other port, release', async () => {
    const sandbox = await makeSandbox();
    const env = await makeEnv(sandbox);
    const { lock, ready } = claimFiles(sandbox.dbPath, portOf(env.MAIL_MCP_GUI_HTTP_ADDR));
    await mkdir(path.dirname(lock), { recursive: true });
    await writeFile(lock, 'written by someone else\n');
    await writeFile(ready, 'stale\n');
    const staleFd = openSync(ready, 'r');
    // A browser stand-in that notes whether the marker exists when the browser is started,
    // before any window exists, and then runs the real browser.
    const seen = path.join(sandbox.root, 'marker-at-browser-start');
    const wrapper = path.join(sandbox.root, 'chromium-wrapper');
    await writeFile(
      wrapper,
      `#!/bin/sh\nif [ -e '${ready}' ]; then echo present >> '${seen}'; else echo absent >> '${seen}'; fi\nexec ${process.env.PAVO_CHROMIUM || '/usr/bin/chromium'} "$@"\n`,
    );
    await chmod(wrapper, 0o755);
    env.PAVO_CHROMIUM = wrapper;

    const others = [];
    let first;
    try {
      first = await launchApp({ sandbox, env });
      // The stale marker was removed at claim (its inode is gone), and a new one written once
      // the window existed.
      assert.equal(fstatSync(staleFd).nlink, 0);
      assert.equal(await readFile(seen, 'utf8'), 'absent\n', 'no marker while the window did not exist yet');
      await waitFor(async () => existsSync(ready) && (await readFile(ready, 'utf8')) === 'ready\n', { what: 'ready marker' });
      assert.equal(lockIsFree(lock), false);

      // Same database and port: silent, status 0, nothing touched.
      const second = await runToExit({ env: { ...env, PAVO_REMOTE_DEBUGGING_PORT: String(await freePort()) } });
      assert.deepEqual({ code: second.code, stdout: second.stdout, stderr: second.stderr }, { code: 0, stdout: '', stderr: '' });
      assert.equal(await readFile(ready, 'utf8'), 'ready\n');
      assert.equal(first.proc.status, null, 'the first instance keeps running');

      // Same database, another port: its own lock, its own window.
      const otherPort = await freePort();
      const other = await launchApp({ sandbox, env: { MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${otherPort}` } });
      others.push(other);
      const otherFiles = claimFiles(sandbox.dbPath, otherPort);
      assert.equal(lockIsFree(otherFiles.lock), false);
      await waitFor(async () => existsSync(otherFiles.ready), { what: 'second ready marker' });

      // Closing the window ends the process with 0 and releases the claim; the marker stays.
      const status = await first.close();
      assert.equal(status.code, 0, status.stderr);
      assert.equal(lockIsFree(lock), true);
      assert.equal(await readFile(ready, 'utf8'), 'ready\n');
      assert.equal(await readFile(lock, 'utf8'), 'written by someone else\n');
    } finally {
      closeSync(staleFd);
      await first?.close();
      for (const other of others) await other.close();
      await removeSandbox(sandbox);
    }
  });

  test('an invalid MAIL_MCP_GUI_SESSION_PATH ends with status 1 and releases the claim', async () => {
    const sandbox = await makeSandbox();
    try {
      const env = await makeEnv(sandbox, { MAIL_MCP_GUI_SESSION_PATH: 'relative/gui-session' });
      const result = await runToExit({ env });
      assert.equal(result.code, 1);
      assert.equal(result.stderr, 'PAVO Mail: MAIL_MCP_GUI_SESSION_PATH must be an absolute file path\n');
      assert.equal(result.stdout, '');
      const { lock } = claimFiles(sandbox.dbPath, portOf(env.MAIL_MCP_GUI_HTTP_ADDR));
      assert.ok(existsSync(lock));
      assert.equal(lockIsFree(lock), true);
    } finally {
      await removeSandbox(sandbox);
    }
  });

  test('a helper process (--type=renderer) claims nothing, creates no database folder and ends with status 0', async () => {
    const sandbox = await makeSandbox();
    try {
      const env = await makeEnv(sandbox);
      const result = await runToExit({ env, args: ['--type=renderer'], timeoutMs: 30_000 });
      assert.deepEqual([result.code, result.stdout, result.stderr], [0, '', '']);
      assert.equal(existsSync(path.dirname(sandbox.dbPath)), false);
      assert.equal(existsSync(path.join(sandbox.home, '.mail-mcp')), false);
    } finally {
      await removeSandbox(sandbox);
    }
  });
});
