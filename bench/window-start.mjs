#!/usr/bin/env node
// Start of the app window against bare `chromium --app` on the same built page, with a cold
// profile (a new one each run) and a warm one (the profile of the run before): from process
// start to the page's first contentful paint, runs alternating between the four kinds, the
// median of each and the two ratios. Bare Chromium gets web/dist over loopback with a stand-in
// shell bridge that answers "nobody signed in", as the app's own shell would.
//
//   xvfb-run -a node bench/window-start.mjs [--runs 9]
//   PAVO_MAIL_EXECUTABLE=/other/build/pavo-mail xvfb-run -a node bench/window-start.mjs
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { EXECUTABLE, ROOT, freePort, launchApp, makeSandbox, removeSandbox } from '../e2e/harness.mjs';

const argv = process.argv.slice(2);
const RUNS = Number(argv[argv.indexOf('--runs') + 1] || 9);
const DIST = path.join(ROOT, 'web', 'dist');
const CHROMIUM = process.env.PAVO_CHROMIUM || '/usr/bin/chromium';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** The page's first contentful paint as epoch milliseconds. */
function firstContentfulPaint(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const done = (entry) => resolve(performance.timeOrigin + entry.startTime);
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

async function measureShell(sandbox) {
  const t0 = Date.now();
  const app = await launchApp({ sandbox });
  try {
    return (await firstContentfulPaint(app.page)) - t0;
  } finally {
    await app.close();
  }
}

const STAND_IN_SHELL =
  "window.__PAVO_SHELL__={invoke:async(c)=>{if(c==='pavo_identity')return null;throw 'not available outside the app'}};";

async function serveDist() {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json' };
  const server = createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    try {
      let body = await readFile(path.join(DIST, path.normalize(rel)));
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

async function measureBare(server, profile) {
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
  const child = spawn(CHROMIUM, flags, { stdio: 'ignore', detached: true });
  let browser;
  try {
    for (;;) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/json/version`)).ok) break;
      } catch {
        // not yet
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    let page;
    while (!page) {
      page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url() === url);
      if (!page) await new Promise((r) => setTimeout(r, 100));
    }
    return (await firstContentfulPaint(page)) - t0;
  } finally {
    // Closed the way the app's window closes, so that the warm profile is left intact.
    if (browser) {
      const session = await browser.newBrowserCDPSession().catch(() => null);
      await session?.send('Browser.close').catch(() => {});
    }
    const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // gone
      }
    }, 5000);
    await exited;
    clearTimeout(timer);
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // helpers gone with it
    }
  }
}

const server = await serveDist();
const warmShell = await makeSandbox();
const warmBare = await mkdtemp(path.join(os.tmpdir(), 'pavo-bench-bare-warm-'));
const results = { shellCold: [], bareCold: [], shellWarm: [], bareWarm: [] };
try {
  // The warm profiles exist before the first measured run.
  await measureShell(warmShell);
  await measureBare(server, warmBare);
  const kinds = {
    shellCold: async () => {
      const box = await makeSandbox();
      try {
        return await measureShell(box);
      } finally {
        await removeSandbox(box);
      }
    },
    bareCold: async () => {
      const profile = await mkdtemp(path.join(os.tmpdir(), 'pavo-bench-bare-cold-'));
      try {
        return await measureBare(server, profile);
      } finally {
        await rm(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      }
    },
    shellWarm: () => measureShell(warmShell),
    bareWarm: () => measureBare(server, warmBare),
  };
  const order = Object.keys(kinds);
  for (let i = 0; i < RUNS; i++) {
    // Each round starts with another kind, so that no kind always follows the same one.
    for (let k = 0; k < order.length; k++) {
      const kind = order[(i + k) % order.length];
      results[kind].push(await kinds[kind]());
    }
  }
} finally {
  server.close();
  await removeSandbox(warmShell);
  await rm(warmBare, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

const fmt = (x) => x.toFixed(0);
console.log(`first contentful paint after process start, median of ${RUNS} (alternating):`);
console.log(`  executable: ${EXECUTABLE}`);
for (const profile of ['Cold', 'Warm']) {
  const shell = results[`shell${profile}`];
  const bare = results[`bare${profile}`];
  console.log(`  ${profile.toLowerCase()} profile:`);
  console.log(`    pavo-mail        ${fmt(median(shell)).padStart(5)} ms   [${shell.map(fmt).join(', ')}]`);
  console.log(`    chromium --app   ${fmt(median(bare)).padStart(5)} ms   [${bare.map(fmt).join(', ')}]`);
  console.log(`    ratio            ${(median(shell) / median(bare)).toFixed(3)}   (target <= 1.10)`);
}
console.log(`load average at the end: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} CPUs`);
