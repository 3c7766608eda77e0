#!/usr/bin/env node
// Mail screen figures in the real window against the sandbox daemon (run under a display):
//  1. first load for the seeded owner: from the dashboard mounting to the email store holding
//     the first page of the inbox (identities, mailboxes of both accounts, quota, first page),
//     median of N warm runs (page reloads after one discarded warm-up);
//  2. idle inbox poll: React commits of the whole page and daemon requests over a minute with
//     no new mail.
//
//   xvfb-run -a node bench/mail-screen.bench.mjs [--runs 10] [--idle-seconds 60]
/* global window */
import path from 'node:path';
import { launchApp, makeSandbox, waitFor } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, i, all) => (i % 2 === 0 ? [...pairs, [value.replace(/^--/, ''), all[i + 1]]] : pairs), []),
);
const RUNS = Number(args.runs ?? 10);
const IDLE_SECONDS = Number(args['idle-seconds'] ?? 60);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// A stand-in for the React developer tools' hook: React reports every commit to it, also in
// production builds. Names the components whose props or state changed in each commit.
const COMMIT_COUNTER = () => {
  window.__commits = [];
  const nameOf = (f) => (typeof f.type === 'function' ? f.type.displayName || f.type.name : typeof f.type === 'object' && f.type ? f.type.displayName || f.type.render?.name || '' : '');
  const changed = (root) => {
    const out = new Set();
    const walk = (f) => {
      for (let c = f; c; c = c.sibling) {
        const a = c.alternate;
        if (a && nameOf(c) && (a.memoizedProps !== c.memoizedProps || a.memoizedState !== c.memoizedState)) out.add(nameOf(c));
        if (c.child) walk(c.child);
      }
    };
    walk(root.current.child);
    return [...out].slice(0, 12);
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject(renderer) {
      this.renderers.set(1, renderer);
      return 1;
    },
    onScheduleFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      window.__commits.push({ at: performance.now(), components: window.__commits.length < 50 ? changed(root) : [] });
    },
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    checkDCE() {},
  };
};

async function firstLoadMs(page) {
  await page.reload();
  await waitFor(() => page.evaluate(() => performance.getEntriesByName('mail-dashboard:first-page').length > 0), { timeoutMs: 60_000, what: 'the first page' });
  return page.evaluate(() => performance.getEntriesByName('mail-dashboard:first-page')[0].startTime - performance.getEntriesByName('mail-dashboard:mount')[0].startTime);
}

const identity = await startIdentityService();
const sandbox = await makeSandbox();
await signIn(identity, sandbox.home);
const app = await launchApp({
  sandbox,
  env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_MCP_GUI_SESSION_PATH: path.join(sandbox.root, 'gui-session') },
});
try {
  const { page } = app;
  await page.addInitScript(COMMIT_COUNTER);
  await firstLoadMs(page); // warm-up
  const times = [];
  for (let i = 0; i < RUNS; i++) times.push(await firstLoadMs(page));
  console.log(`first load (mount → first inbox page in the store), ${RUNS} warm runs: median ${median(times).toFixed(1)} ms, min ${Math.min(...times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms`);

  // Idle: let the first load settle, then count for a minute.
  await new Promise((r) => setTimeout(r, 3_000));
  const requests = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.hostname === '127.0.0.1') requests.push(`${r.method()} ${url.pathname}${url.search}`);
  });
  const start = await page.evaluate(() => window.__commits.length);
  // The counter sees the page's own renders: the load above made some.
  console.log(`React commits from the last reload to the quiet start: ${start}`);
  await new Promise((r) => setTimeout(r, IDLE_SECONDS * 1000));
  const commits = await page.evaluate((from) => window.__commits.slice(from), start);
  const polls = requests.filter((r) => r.startsWith('GET /v1/messages?') && r.includes('limit=1'));
  console.log(`idle ${IDLE_SECONDS} s with no new mail: ${commits.length} React commits, ${polls.length} inbox polls, ${requests.length} daemon requests in all`);
  const byPath = {};
  for (const r of requests) byPath[r.split('?')[0]] = (byPath[r.split('?')[0]] ?? 0) + 1;
  console.log('  daemon requests by path:', JSON.stringify(byPath));
  if (commits.length > 0) console.log('  committed components:', JSON.stringify(commits.slice(0, 10).map((c) => c.components)));
} finally {
  const address = app.env.MAIL_MCP_GUI_HTTP_ADDR;
  await app.close();
  await stopDaemon(address);
  await identity.stop();
}
