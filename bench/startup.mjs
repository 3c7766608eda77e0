#!/usr/bin/env node
// Start-up and IPC figures for the real window (run under a display, e.g. xvfb-run):
//  1. cold start to the page's first contentful paint: build/pavo-mail against bare
//     `chromium --app` on the same index.html (served from web/dist over loopback), alternating,
//     median of each and their ratio;
//  2. round trip of invoke('gui_api_base') from the page: median and p99 over 1,000 calls.
//
//   xvfb-run -a node bench/startup.mjs [--runs 5] [--calls 1000]
/* global window */
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { ROOT, PAGE_URL, freePort, launchApp } from '../e2e/harness.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, i, all) => (i % 2 === 0 ? [...pairs, [value.replace(/^--/, ''), all[i + 1]]] : pairs), []),
);
const RUNS = Number(args.runs ?? 5);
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

async function measureShell() {
  const t0 = Date.now();
  const app = await launchApp();
  try {
    return (await firstContentfulPaint(app.page)) - t0;
  } finally {
    await app.close();
  }
}

/** Serves web/dist on loopback, like the app origin does from the embedded table. */
async function serveDist() {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json' };
  const server = createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    try {
      const body = await readFile(path.join(DIST, path.normalize(rel)));
      res.writeHead(200, { 'content-type': types[path.extname(rel)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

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
    return (await firstContentfulPaint(page)) - t0;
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
console.log(`first contentful paint after process start (median of ${RUNS}):`);
console.log(`  pavo-mail        ${fmt(median(shell))} ms   [${shell.map(fmt).join(', ')}]`);
console.log(`  chromium --app   ${fmt(median(bare))} ms   [${bare.map(fmt).join(', ')}]`);
console.log(`  ratio            ${(median(shell) / median(bare)).toFixed(3)}   (target <= 1.15)`);
console.log(`invoke('gui_api_base') round trip over ${CALLS} calls:`);
console.log(`  median ${ipc.median.toFixed(3)} ms   p99 ${ipc.p99.toFixed(3)} ms   mean ${ipc.mean.toFixed(3)} ms   (target median <= 0.25 ms)`);
console.log('  (the page clock is coarsened to 0.1 ms; the mean comes from the whole run)');
console.log(`page: ${PAGE_URL}`);
