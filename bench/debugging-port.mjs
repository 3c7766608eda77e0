#!/usr/bin/env node
// Round trip of Runtime.evaluate('1') through the remote-debugging port, in one run:
//  - pavo-mail's own port (the shell's listener and multiplexer over the browser's pipe), and
//  - Chromium's own port (a bare `chromium --app` with --remote-debugging-port, same flags),
// each through the page endpoint (/devtools/page/<id>) and through the browser endpoint with a
// flat session (what Playwright does). Blocks of calls alternate between the two so that both
// see the same machine load. Prints median, p90, p99 and the ratio of the medians.
//
//   xvfb-run -a node bench/debugging-port.mjs [--calls 4000] [--blocks 10]
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { connect } from '../e2e/devtools-ws.mjs';
import { freePort, launchApp } from '../e2e/harness.mjs';
import { bareChromiumFlags, exited, killGroup, parseArgs, percentile } from './lib/common.mjs';

const args = parseArgs();
const CALLS = Number(args.calls ?? 4000);
const BLOCKS = Number(args.blocks ?? 10);

/** Both endpoints of one debugging port, ready to evaluate in the page `url`. */
async function endpoints(port, url) {
  const base = `http://127.0.0.1:${port}`;
  const list = await (await fetch(`${base}/json/list`)).json();
  const page = list.find((t) => t.type === 'page' && t.url === url);
  if (!page) throw new Error(`no page at ${url} on port ${port}`);
  const version = await (await fetch(`${base}/json/version`)).json();
  const pageWs = await connect(page.webSocketDebuggerUrl);
  const browserWs = await connect(version.webSocketDebuggerUrl);
  const { result } = await browserWs.send('Target.attachToTarget', { targetId: page.id, flatten: true });
  const session = result.sessionId;
  return {
    page: () => pageWs.send('Runtime.evaluate', { expression: '1' }),
    session: () => browserWs.send('Runtime.evaluate', { expression: '1' }, session),
    close() {
      pageWs.close();
      browserWs.close();
    },
  };
}

async function startBareChromium(url) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'pavo-bench-chromium-'));
  const port = await freePort();
  const flags = bareChromiumFlags({ url, profile, port, extra: ['--remote-debugging-address=127.0.0.1'] });
  const child = spawn('chromium', flags, { stdio: 'ignore', detached: true });
  for (let tries = 0; ; tries++) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      if (list.some((t) => t.type === 'page' && t.url === url)) break;
    } catch {
      // not yet
    }
    if (tries > 600) throw new Error('chromium did not come up');
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    async stop() {
      killGroup(child);
      await exited(child);
      await rm(profile, { recursive: true, force: true });
    },
  };
}

async function timeCalls(call, count, into) {
  for (let i = 0; i < count; i++) {
    const t = process.hrtime.bigint();
    await call();
    into.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
}

const fmt = (ms) => `${(ms * 1000).toFixed(0)} µs`;

async function main() {
  const app = await launchApp();
  const pageUrl = app.page.url();
  const bare = await startBareChromium('data:text/html,%3Ctitle%3Ebench%3C%2Ftitle%3E');
  try {
    const ours = await endpoints(app.env.PAVO_REMOTE_DEBUGGING_PORT, pageUrl);
    const theirs = await endpoints(bare.port, 'data:text/html,%3Ctitle%3Ebench%3C%2Ftitle%3E');
    const results = { ours: { page: [], session: [] }, theirs: { page: [], session: [] } };
    // Warm up both.
    for (const ends of [ours, theirs]) for (const kind of ['page', 'session']) await timeCalls(ends[kind], 200, []);
    const perBlock = Math.max(1, Math.round(CALLS / BLOCKS));
    for (let block = 0; block < BLOCKS; block++) {
      for (const kind of ['page', 'session']) {
        await timeCalls(ours[kind], perBlock, results.ours[kind]);
        await timeCalls(theirs[kind], perBlock, results.theirs[kind]);
      }
    }
    ours.close();
    theirs.close();
    console.log(`Runtime.evaluate('1') round trip, ${perBlock * BLOCKS} calls each, ${BLOCKS} alternating blocks`);
    for (const kind of ['page', 'session']) {
      const label = kind === 'page' ? 'page endpoint' : 'browser endpoint, flat session';
      const a = results.ours[kind];
      const b = results.theirs[kind];
      console.log(`  ${label}`);
      console.log(`    pavo-mail port   median ${fmt(percentile(a, 50))}   p90 ${fmt(percentile(a, 90))}   p99 ${fmt(percentile(a, 99))}`);
      console.log(`    chromium's port  median ${fmt(percentile(b, 50))}   p90 ${fmt(percentile(b, 90))}   p99 ${fmt(percentile(b, 99))}`);
      console.log(`    ratio of medians ${(percentile(a, 50) / percentile(b, 50)).toFixed(2)}x   (target <= 1.5x)`);
    }
  } finally {
    await bare.stop();
    await app.close();
  }
}

await main();
