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
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { EXECUTABLE, ROOT, freePort, launchApp, makeSandbox, removeSandbox } from '../e2e/harness.mjs';
import { attachToPage, bareChromiumFlags, exited, firstContentfulPaint, killGroup, median, serveDist } from './lib/common.mjs';

const argv = process.argv.slice(2);
const RUNS = argv.includes('--runs') ? Number(argv[argv.indexOf('--runs') + 1]) : 9;
const DIST = path.join(ROOT, 'web', 'dist');
const CHROMIUM = process.env.PAVO_CHROMIUM || '/usr/bin/chromium';

async function measureShell(sandbox) {
  const t0 = Date.now();
  const app = await launchApp({ sandbox });
  try {
    return (await firstContentfulPaint(app.page)) - t0;
  } finally {
    await app.close();
  }
}

async function measureBare(server, profile) {
  const port = await freePort();
  const url = `http://127.0.0.1:${server.address().port}/index.html`;
  const flags = bareChromiumFlags({ url, profile, port });
  const t0 = Date.now();
  const child = spawn(CHROMIUM, flags, { stdio: 'ignore', detached: true });
  let browser;
  try {
    let page;
    ({ browser, page } = await attachToPage(port, url, 100));
    return (await firstContentfulPaint(page)) - t0;
  } finally {
    // Closed the way the app's window closes, so that the warm profile is left intact.
    if (browser) {
      const session = await browser.newBrowserCDPSession().catch(() => null);
      await session?.send('Browser.close').catch(() => {});
    }
    const timer = setTimeout(() => killGroup(child), 5000);
    await exited(child);
    clearTimeout(timer);
    // Helpers still running go with the group.
    killGroup(child);
  }
}

const server = await serveDist(DIST);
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
