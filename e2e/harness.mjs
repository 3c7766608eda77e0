// End-to-end harness: starts the real build/pavo-mail with a temporary HOME and environment,
// attaches Playwright to its Chromium window through the remote-debugging port, and tears
// everything down again.
//
//   const app = await launchApp();           // waits for the page at http://pavo.localhost/index.html
//   await app.invoke('gui_api_base');         // window.__PAVO_SHELL__.invoke(...) in the page
//   await app.close();                        // closes the browser, waits for the exit status
//
/* global window */
// A test that only needs the process (exit status, output, files) uses spawnApp / runToExit.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { connect } from './devtools-ws.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const EXECUTABLE = process.env.PAVO_MAIL_EXECUTABLE || path.join(ROOT, 'build', 'pavo-mail');
export const PAGE_URL = 'http://pavo.localhost/index.html';

const DEFAULT_TIMEOUT_MS = 60_000;

/** A port on 127.0.0.1 that the OS picked and that was free a moment ago. */
export async function freePort() {
  return (await freePorts(1))[0];
}

/**
 * `count` different ports on 127.0.0.1 that the OS picked and that were free a moment ago: all
 * are held until the last one is picked, so the OS cannot hand out one of them twice.
 */
export async function freePorts(count) {
  const servers = [];
  try {
    for (let i = 0; i < count; i += 1) {
      const server = net.createServer();
      server.unref();
      servers.push(server);
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', resolve);
      });
    }
    return servers.map((server) => server.address().port);
  } finally {
    await Promise.all(servers.map((server) => new Promise((resolve) => server.close(() => resolve()))));
  }
}

/**
 * A fresh temporary folder holding `home/` (the HOME) and `db/` (the mail database's folder,
 * created by the app itself). Removed by `app.cleanup()` or `removeSandbox`.
 */
export async function makeSandbox() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'pavo-e2e-'));
  const home = path.join(root, 'home');
  await mkdir(home, { recursive: true });
  const downloads = path.join(home, 'Downloads');
  await mkdir(downloads, { recursive: true });
  await mkdir(path.join(home, '.config'), { recursive: true });
  await writeFile(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  return { root, home, downloads, dbPath: path.join(root, 'db', 'local.db') };
}

export async function removeSandbox(sandbox) {
  // A browser that is still ending may write into its profile for a moment; retry then.
  await rm(sandbox.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

/**
 * The environment of one app process: only what a desktop session carries, with HOME, the
 * XDG folders, the database, the GUI address and the remote-debugging port pointing at the
 * sandbox. `overrides` wins; a value of `undefined` removes the variable.
 */
export async function makeEnv(sandbox, overrides = {}) {
  const env = {};
  for (const key of ['PATH', 'DISPLAY', 'XAUTHORITY', 'LANG', 'LC_ALL', 'TZ', 'TMPDIR', 'WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[key] !== undefined) env[key] = process.env[key];
  }
  env.HOME = sandbox.home;
  env.XDG_CONFIG_HOME = path.join(sandbox.home, '.config');
  env.XDG_CACHE_HOME = path.join(sandbox.home, '.cache');
  env.XDG_DATA_HOME = path.join(sandbox.home, '.local', 'share');
  env.XDG_DOWNLOAD_DIR = sandbox.downloads;
  // A desktop session always has a runtime folder; without one the browser's sound library would
  // make its own in TMPDIR and leave it there.
  if (env.XDG_RUNTIME_DIR === undefined) {
    env.XDG_RUNTIME_DIR = path.join(sandbox.root, 'runtime');
    await mkdir(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  }
  env.MAIL_MCP_DB_PATH = sandbox.dbPath;
  const [guiPort, debuggingPort] = await freePorts(2);
  env.MAIL_MCP_GUI_HTTP_ADDR = `127.0.0.1:${guiPort}`;
  env.PAVO_REMOTE_DEBUGGING_PORT = String(debuggingPort);
  // No daemon unless a test provides one.
  env.EMAIL_BIN = path.join(sandbox.root, 'no-daemon');
  for (const [key, value] of Object.entries(overrides)) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }
  return env;
}

/**
 * Starts the executable in its own process group. Returns a handle with the captured output,
 * the exit promise and teardown helpers; does not wait for anything.
 */
export function spawnProcess({ env, args = [], executable = EXECUTABLE, cwd }) {
  const child = spawn(executable, args, {
    env,
    cwd: cwd ?? env.HOME,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (d) => (out.stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => {
    child.on('error', (error) => resolve({ code: null, signal: null, error }));
    // 'close' fires after both pipes drained, so the captured output is complete.
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
  let status = null;
  exited.then((s) => (status = s));
  return {
    child,
    pid: child.pid,
    exited,
    get status() {
      return status;
    },
    get stdout() {
      return out.stdout;
    },
    get stderr() {
      return out.stderr;
    },
    /** Signals the whole process group. */
    signalGroup(signal = 'SIGTERM') {
      try {
        process.kill(-child.pid, signal);
      } catch {
        // already gone
      }
    },
  };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
    }),
  ]);
}

/**
 * Asks the browser behind the debugging port to close, without Playwright (which may never have
 * attached). A browser that closes this way removes its singleton socket from TMPDIR; one whose
 * shell was only signalled is left to end by itself and may leave it behind.
 */
async function closeBrowserAt(port) {
  let ws;
  try {
    const reply = await fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(3_000) });
    const { webSocketDebuggerUrl } = await reply.json();
    ws = await withTimeout(connect(webSocketDebuggerUrl), 3_000, 'the debugging port');
    await withTimeout(ws.send('Browser.close'), 3_000, 'Browser.close');
  } catch {
    // no browser to ask, or it is gone already
  } finally {
    ws?.close();
  }
}

/** Runs the app to its end and returns {code, signal, stdout, stderr}. */
export async function runToExit({ env, args = [], timeoutMs = DEFAULT_TIMEOUT_MS, cwd } = {}) {
  const proc = spawnProcess({ env, args, cwd });
  try {
    const status = await withTimeout(proc.exited, timeoutMs, `${EXECUTABLE} to exit`);
    return { ...status, stdout: proc.stdout, stderr: proc.stderr };
  } finally {
    if (proc.status === null) {
      proc.signalGroup('SIGKILL');
      await proc.exited;
    }
  }
}

export async function waitForDevTools(port, proc, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  const url = `http://127.0.0.1:${port}/json/version`;
  while (Date.now() < deadline) {
    if (proc.status !== null) {
      throw new Error(`pavo-mail exited (${JSON.stringify(proc.status)}) before DevTools came up\n${proc.stderr}`);
    }
    try {
      const res = await fetch(url);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`DevTools endpoint ${url} did not come up\nstderr:\n${proc.stderr}`);
}

export async function findPage(browser, url, proc, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    for (const context of browser.contexts()) {
      for (const page of context.pages()) {
        if (page.url() === url) return page;
      }
    }
    if (proc.status !== null) throw new Error(`pavo-mail exited before the page loaded\n${proc.stderr}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no page at ${url}`);
}

/**
 * Starts pavo-mail in a fresh sandbox (or the given one) and attaches to its window.
 * Options: env (overrides), args, sandbox, timeoutMs, waitForPage (default true), executable
 * (another build of pavo-mail).
 */
export async function launchApp({ env: overrides = {}, args = [], sandbox, timeoutMs = DEFAULT_TIMEOUT_MS, waitForPage = true, executable } = {}) {
  const ownSandbox = !sandbox;
  const box = sandbox ?? (await makeSandbox());
  const env = await makeEnv(box, overrides);
  const proc = spawnProcess({ env, args, executable });
  const app = {
    sandbox: box,
    env,
    proc,
    browser: null,
    page: null,
    get stdout() {
      return proc.stdout;
    },
    get stderr() {
      return proc.stderr;
    },
    exited: proc.exited,
    /** Connects Playwright and finds the app's page. */
    async attach() {
      const port = env.PAVO_REMOTE_DEBUGGING_PORT;
      await waitForDevTools(port, proc, timeoutMs);
      app.browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
      app.page = await findPage(app.browser, PAGE_URL, proc, timeoutMs);
      await app.page.waitForLoadState('load');
      return app.page;
    },
    /**
     * Ends the window's renderer as a crash would (the shell loads the app page again in the same
     * window) and attaches anew; returns the new page.
     */
    async crash() {
      const crashed = new Promise((resolve) => app.page.once('crash', resolve));
      (await app.page.context().newCDPSession(app.page)).send('Page.crash').catch(() => undefined);
      await crashed;
      await app.browser.close().catch(() => undefined);
      return app.attach();
    },
    /** window.__PAVO_SHELL__.invoke(cmd, args) in the page: {ok: true, value} or {ok: false, error}. */
    async invoke(cmd, args = {}) {
      return app.page.evaluate(
        async ([c, a]) => {
          try {
            return { ok: true, value: await window.__PAVO_SHELL__.invoke(c, a) };
          } catch (error) {
            return { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
          }
        },
        [cmd, args],
      );
    },
    /** Closes the browser the way a user closing the window would; returns the exit status. */
    async close({ graceMs = 15_000 } = {}) {
      if (proc.status === null && app.browser) {
        try {
          const session = await app.browser.newBrowserCDPSession();
          await session.send('Browser.close').catch(() => {});
        } catch {
          // the connection is gone already
        }
      }
      if (proc.status === null) {
        await withTimeout(proc.exited, graceMs, 'pavo-mail to exit after the window closed').catch(() => {});
      }
      return app.teardown();
    },
    /**
     * Ends everything that is left (the browser asked to close first, then the process group
     * with SIGTERM, then SIGKILL) and removes the sandbox.
     */
    async teardown() {
      if (app.browser) {
        await app.browser.close().catch(() => {});
        app.browser = null;
      }
      if (proc.status === null && env.PAVO_REMOTE_DEBUGGING_PORT !== '0') {
        await closeBrowserAt(env.PAVO_REMOTE_DEBUGGING_PORT);
        await withTimeout(proc.exited, 10_000, 'pavo-mail to exit after Browser.close').catch(() => {});
      }
      if (proc.status === null) {
        proc.signalGroup('SIGTERM');
        await withTimeout(proc.exited, 5_000, 'pavo-mail to end on SIGTERM').catch(() => {
          proc.signalGroup('SIGKILL');
        });
      }
      const status = await proc.exited;
      if (ownSandbox) await removeSandbox(box);
      return { ...status, stdout: proc.stdout, stderr: proc.stderr };
    },
  };
  if (waitForPage) {
    try {
      await app.attach();
    } catch (error) {
      await app.teardown();
      throw error;
    }
  }
  return app;
}

/** Polls `check` until it returns a truthy value (checked every 50 ms, up to timeoutMs). */
export async function waitFor(check, { timeoutMs = 20_000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
