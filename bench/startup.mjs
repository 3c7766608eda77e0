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
import { readdir, readFile } from 'node:fs/promises';
import { brotliCompressSync, constants as zlib } from 'node:zlib';
import path from 'node:path';
import { ROOT, PAGE_URL, launchApp } from '../e2e/harness.mjs';
import { firstContentfulPaint, median, parseArgs, percentile, serveDist, withBareChromium } from './lib/common.mjs';

const args = parseArgs();
const RUNS = Number(args.runs ?? 10);
const CALLS = Number(args.calls ?? 1000);
const DIST = path.join(ROOT, 'web', 'dist');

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

function measureBareChromium(server) {
  return withBareChromium(server, (page, t0) => paints(page, t0));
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
const server = await serveDist(DIST);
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
