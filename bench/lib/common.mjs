// What the benchmark scripts share: command-line options, statistics, the first contentful paint
// of a page, the built page served over loopback, and a bare `chromium --app` beside the app.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { freePort } from '../../e2e/harness.mjs';

/** `--name value` pairs of the command line as an object. */
export function parseArgs(argv = process.argv.slice(2)) {
  return Object.fromEntries(argv.reduce((pairs, value, i, all) => (i % 2 === 0 ? [...pairs, [value.replace(/^--/, ''), all[i + 1]]] : pairs), []));
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);

export const median = (xs) => {
  const s = sorted(xs);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** The nearest-rank percentile `p` (0-100) of `xs`. */
export const percentile = (xs, p) => {
  const s = sorted(xs);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
};

/** Waits for the page's first contentful paint; returns it as epoch milliseconds. */
export function firstContentfulPaint(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const done = (entry) => resolve(performance.timeOrigin + entry.startTime);
        const found = performance.getEntriesByName('first-contentful-paint')[0];
        if (found) return done(found);
        new PerformanceObserver((list, observer) => {
          const entry = list.getEntriesByName('first-contentful-paint')[0];
          if (entry) {
            observer.disconnect();
            done(entry);
          }
        }).observe({ type: 'paint', buffered: true });
      }),
  );
}

/** Outside the app there is no shell: this stand-in bridge answers that nobody is signed in. */
const STAND_IN_SHELL =
  "window.__PAVO_SHELL__={invoke:async(c)=>{if(c==='pavo_identity')return null;throw 'not available outside the app'}};";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};

/**
 * Serves the built page in `dist` on a loopback port, like the app origin does from the embedded
 * table; with `standInShell` its index.html carries the stand-in shell bridge.
 */
export async function serveDist(dist, { standInShell = true } = {}) {
  const server = createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    try {
      let body = await readFile(path.join(dist, path.normalize(rel)));
      if (standInShell && rel === 'index.html') body = Buffer.from(String(body).replace('<head>', `<head><script>${STAND_IN_SHELL}</script>`));
      res.writeHead(200, { 'content-type': TYPES[path.extname(rel)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

/** The flags of a bare `chromium --app` window on `url`, the way the app starts its browser. */
export function bareChromiumFlags({ url, profile, port, extra = [] }) {
  const flags = [
    `--app=${url}`,
    `--user-data-dir=${profile}`,
    `--remote-debugging-port=${port}`,
    ...extra,
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--password-store=basic',
    '--window-size=1100,720',
  ];
  if (process.getuid?.() === 0) flags.push('--no-sandbox', '--test-type');
  return flags;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Attaches Playwright to the browser on debugging `port` once it answers; returns it and its page at `url`. */
export async function attachToPage(port, url, pollMs) {
  for (;;) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/json/version`)).ok) break;
    } catch {
      // not yet
    }
    await sleep(pollMs);
  }
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  let page;
  while (!page) {
    page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url() === url);
    if (!page) await sleep(pollMs);
  }
  return { browser, page };
}

/** Kills the process group a detached `child` leads (the browser and its helpers). */
export function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // gone
  }
}

/** Resolves once `child` has exited. */
export const exited = (child) => new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));

/**
 * Starts a bare `chromium --app` on `server`'s index.html with a new profile, hands its page and
 * the start time (epoch milliseconds) to `measure`, then kills the browser and removes the profile.
 */
export async function withBareChromium(server, measure) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'pavo-bench-chromium-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${server.address().port}/index.html`;
  const flags = bareChromiumFlags({ url, profile, port });
  const t0 = Date.now();
  const child = spawn('chromium', flags, { stdio: 'ignore', detached: true });
  let browser;
  try {
    let page;
    ({ browser, page } = await attachToPage(port, url, 20));
    return await measure(page, t0);
  } finally {
    await browser?.close().catch(() => {});
    killGroup(child);
    await exited(child);
    await rm(profile, { recursive: true, force: true });
  }
}
