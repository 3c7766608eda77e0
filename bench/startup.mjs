#!/usr/bin/env node
// Start-up, bundle and IPC figures for the real window (run under a display, e.g. xvfb-run):
//  1. the built page: raw and brotli (quality 11) bytes of the main script and of all assets;
//  2. cold start, signed out, to the sign-in page painted: from process start to the first paint
//     of the sign-in page with its "PAVO으로 로그인" button (element timing of the page's text
//     under the button; also the first contentful paint), for
//     build/pavo-mail against bare `chromium --app` on the same index.html (served from web/dist
//     over loopback, with a stand-in shell bridge that answers "nobody signed in"), alternating,
//     median of each and their ratio;
//  3. round trip of invoke('gui_api_base') from the page: median and p99 over 1,000 calls.
//
//   npm run build && xvfb-run -a node bench/startup.mjs [--runs 10] [--calls 1000]
/* global window */
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { brotliCompressSync, constants as zlib } from 'node:zlib';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { ROOT, PAGE_URL, freePort, launchApp } from '../e2e/harness.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, i, all) => (i % 2 === 0 ? [...pairs, [value.replace(/^--/, ''), all[i + 1]]] : pairs), []),
);
const RUNS = Number(args.runs ?? 10);
const CALLS = Number(args.calls ?? 1000);
const DIST = path.join(ROOT, 'web', 'dist');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

/** Waits for the page's first contentful paint; returns it as epoch milliseconds. */
async function firstContentfulPaint(page) {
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

/** Waits for the first paint of the sign-in button (element timing); epoch milliseconds. */
async function signInPainted(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        setTimeout(() => reject(new Error('the sign-in page was not painted within 30 s')), 30_000);
        const done = (entry) => resolve(performance.timeOrigin + (entry.renderTime || entry.loadTime));
        new PerformanceObserver((list, observer) => {
          const entry = list.getEntries().find((e) => e.identifier === 'sign-in');
          if (entry) {
            observer.disconnect();
            done(entry);
          }
        }).observe({ type: 'element', buffered: true });
      }),
  );
}

async function paints(page, t0) {
  const [fcp, button] = await Promise.all([firstContentfulPaint(page), signInPainted(page)]);
  return { fcp: fcp - t0, button: button - t0 };
}

async function measureShell() {
  const t0 = Date.now();
  const app = await launchApp();
  try {
    return await paints(app.page, t0);
  } finally {
    await app.close();
  }
}

/** Raw and brotli sizes of the built page's files. */
async function bundleSizes() {
  const assets = path.join(DIST, 'assets');
  const rows = [];
  for (const name of (await readdir(assets)).sort()) {
    const bytes = await readFile(path.join(assets, name));
    const brotli = brotliCompressSync(bytes, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11 } }).length;
    rows.push({ name, raw: bytes.length, brotli });
  }
  const html = await readFile(path.join(DIST, 'index.html'), 'utf8');
  const main = html.match(/src="\/assets\/([^"]+\.js)"/)?.[1];
  return { rows, main };
}

/** Serves web/dist on loopback, like the app origin does from the embedded table. */
async function serveDist() {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json' };
  const server = createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    try {
      let body = await readFile(path.join(DIST, path.normalize(rel)));
      // Outside the app there is no shell: a stand-in bridge answers that nobody is signed in.
      if (rel === 'index.html') body = Buffer.from(String(body).replace('<head>', `<head><script>${STAND_IN_SHELL}</script>`));
      res.writeHead(200, { 'content-type': types[path.extname(rel)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

const STAND_IN_SHELL =
  "window.__PAVO_SHELL__={invoke:async(c)=>{if(c==='pavo_identity')return null;throw 'not available outside the app'}};";

async function measureBareChromium(server) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'pavo-bench-chromium-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${server.address().port}/index.html`;
  const flags = [
    `--app=${url}`,
    `--user-data-dir=${profile}`,
    `--remote-debugging-port=${port}`,
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--password-store=basic',
    '--window-size=1100,720',
  ];
  if (process.getuid?.() === 0) flags.push('--no-sandbox', '--test-type');
  const t0 = Date.now();
  const child = spawn('chromium', flags, { stdio: 'ignore', detached: true });
  let browser;
  try {
    for (;;) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/json/version`)).ok) break;
      } catch {
        // not yet
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    let page;
    while (!page) {
      page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url() === url);
      if (!page) await new Promise((r) => setTimeout(r, 20));
    }
    return await paints(page, t0);
  } finally {
    await browser?.close().catch(() => {});
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // gone
    }
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    await rm(profile, { recursive: true, force: true });
  }
}

async function measureInvoke() {
  const app = await launchApp();
  try {
    const { times, total } = await app.page.evaluate(async (calls) => {
      const out = [];
      for (let i = 0; i < 50; i++) await window.__PAVO_SHELL__.invoke('gui_api_base');
      const start = performance.now();
      for (let i = 0; i < calls; i++) {
        const t = performance.now();
        await window.__PAVO_SHELL__.invoke('gui_api_base');
        out.push(performance.now() - t);
      }
      return { times: out, total: performance.now() - start };
    }, CALLS);
    return { median: median(times), p99: percentile(times, 99), mean: total / CALLS };
  } finally {
    await app.close();
  }
}

const bundle = await bundleSizes();
const server = await serveDist();
const shell = [];
const bare = [];
try {
  for (let i = 0; i < RUNS; i++) {
    bare.push(await measureBareChromium(server));
    shell.push(await measureShell());
  }
} finally {
  server.close();
}
const ipc = await measureInvoke();
const fmt = (x) => x.toFixed(1);
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log('built page (web/dist/assets):');
for (const r of bundle.rows) console.log(`  ${r.name.padEnd(28)} raw ${String(r.raw).padStart(8)} B (${kb(r.raw)})   brotli ${String(r.brotli).padStart(7)} B (${kb(r.brotli)})${r.name === bundle.main ? '   <- main script' : ''}`);
const total = bundle.rows.reduce((a, r) => ({ raw: a.raw + r.raw, brotli: a.brotli + r.brotli }), { raw: 0, brotli: 0 });
console.log(`  all assets                   raw ${String(total.raw).padStart(8)} B (${kb(total.raw)})   brotli ${String(total.brotli).padStart(7)} B (${kb(total.brotli)})   (target <= 200 KB brotli for the whole interface)`);
const pick = (runs, key) => runs.map((r) => r[key]);
console.log(`cold start, signed out, after process start (median of ${RUNS}):`);
for (const [label, key] of [['sign-in page painted', 'button'], ['first contentful paint', 'fcp']]) {
  const a = pick(shell, key);
  const b = pick(bare, key);
  console.log(`  ${label}:`);
  console.log(`    pavo-mail        ${fmt(median(a))} ms   [${a.map(fmt).join(', ')}]`);
  console.log(`    chromium --app   ${fmt(median(b))} ms   [${b.map(fmt).join(', ')}]`);
  console.log(`    ratio            ${(median(a) / median(b)).toFixed(3)}${key === 'button' ? '   (target <= 1.2)' : ''}`);
}
console.log(`invoke('gui_api_base') round trip over ${CALLS} calls:`);
console.log(`  median ${ipc.median.toFixed(3)} ms   p99 ${ipc.p99.toFixed(3)} ms   mean ${ipc.mean.toFixed(3)} ms   (target median <= 0.25 ms)`);
console.log('  (the page clock is coarsened to 0.1 ms; the mean comes from the whole run)');
console.log(`page: ${PAGE_URL}`);
