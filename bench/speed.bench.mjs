#!/usr/bin/env node
// Speed with a big mailbox, each figure printed beside the same figure of Thunderbird 153 measured
// on the same 5,000-message corpus (its numbers are constants here, Thunderbird is not run):
//  daemon  the sandbox daemon on a 190 MB store: spawn to its first /health answer, to the first
//          /v1/ answer (the store read), a subject search of the 5,000-message label, and one
//          flag change and one move, each answered once kept;
//  open    press on a row to the body painted in the mail frame (the end of the first animation
//          frame whose paint holds the body), HTML and plain text;
//  scroll  wheel-scrolling the 5,000-message label for --scroll-seconds: frame gaps
//          (requestAnimationFrame deltas), long tasks of the page, JS heap after the end;
//  idle    CPU of the app's processes (shell, browser, renderer, helpers) and of the daemon with
//          the inbox open and nothing touched, for --idle-seconds.
// Every section runs --runs times and prints the median (and each run).
//
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/speed.bench.mjs [--runs 5] [--only daemon,open,scroll,idle]
//       [--scroll-seconds 20] [--wheel-px 400] [--idle-seconds 60] [--settle-seconds 10] [--email tools/sandbox/email]
//   PAVO_MAIL_EXECUTABLE=<other build>/pavo-mail runs another build (alternate with a baseline).
/* global window, document, requestAnimationFrame */
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { EXECUTABLE, ROOT, freePort, launchApp, makeSandbox, removeSandbox } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';
import { OWNER, applySettings, writeMailDatabase } from '../e2e/reading-fixture.mjs';
import { BULK_FOLDER, GMAIL, seedOwner } from '../tools/sandbox/daemon/mail/seed.mjs';
import { median, parseArgs, percentile } from './lib/common.mjs';

const args = parseArgs();
const RUNS = Number(args.runs ?? 5);
const ONLY = new Set((args.only ?? 'daemon,open,scroll,idle').split(','));
const SCROLL_SECONDS = Number(args['scroll-seconds'] ?? 20);
const IDLE_SECONDS = Number(args['idle-seconds'] ?? 60);
const EMAIL = path.resolve(args.email ?? SANDBOX_EMAIL);
const WHEEL_PX = Number(args['wheel-px'] ?? 400);
const SETTLE_SECONDS = Number(args['settle-seconds'] ?? 10);
const TICK = 100; // clock ticks per second of /proc/<pid>/stat

const fmt = (x, digits = 1) => (typeof x === 'number' ? x.toFixed(digits) : String(x));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const loadAverage = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

/** One figure: the median of the runs beside Thunderbird's and the target. */
function report(name, values, { unit = 'ms', thunderbird = '—', target = '', digits = 1 } = {}) {
  const m = median(values);
  console.log(`  ${name.padEnd(44)} ${`${fmt(m, digits)} ${unit}`.padEnd(12)} Thunderbird ${thunderbird.padEnd(14)} ${target ? `target ${target}` : ''}  [${values.map((v) => fmt(v, digits)).join(', ')}]`);
  return m;
}

// --- daemon -------------------------------------------------------------------------------------

/** The seed with every message of the 5,000-message label carrying a newsletter-sized HTML body. */
async function writeBigStore(file) {
  const record = seedOwner({ accounts: [] });
  const block = (n) =>
    `<table width="100%" style="border-collapse:collapse"><tr><td style="padding:12px;font-family:Arial">` +
    `<h2 style="color:#1A73E8">Pipeline Report ${n}</h2><p>Stage <b>Compile</b> finished in 41s; Stage <b>Test</b> ran 1,204 Cases.</p>` +
    `<a href="https://ci.example.com/job/${n}">Open the Job</a></td></tr></table>\n`;
  for (const m of record.mail.messages) {
    if (m.folder !== BULK_FOLDER) continue;
    const n = m.id;
    m.html = `<html><body>${Array.from({ length: 140 }, (_, i) => block(`${n}-${i}`)).join('')}</body></html>`;
  }
  await writeFile(file, JSON.stringify({ version: 1, owners: { [OWNER]: record } }), { mode: 0o600 });
}

async function daemonRun(dbPath, dir) {
  const port = await freePort();
  const sessionFile = path.join(dir, `gui-session-${port}`);
  await writeFile(`${sessionFile}.owner`, `${OWNER}\n`);
  const env = { PATH: process.env.PATH, HOME: dir, MAIL_MCP_DB_PATH: dbPath, MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${port}`, MAIL_MCP_GUI_SESSION_PATH: sessionFile };
  const base = `http://127.0.0.1:${port}`;
  const t0 = performance.now();
  const child = spawn(EMAIL, ['daemon'], { env, stdio: 'ignore' });
  try {
    let health;
    for (;;) {
      try {
        if ((await fetch(`${base}/health`)).ok) {
          health = performance.now() - t0;
          break;
        }
      } catch {
        // not listening yet
      }
      await sleep(5);
    }
    const token = (await readFile(sessionFile, 'utf8')).trim();
    const call = async (pathname, body) => {
      const started = performance.now();
      const res = await fetch(`${base}${pathname}`, {
        method: body ? 'POST' : 'GET',
        headers: { 'X-Mail-Gui-Session': token, 'Content-Type': 'application/json' },
        body: body && JSON.stringify(body),
      });
      const value = await res.json();
      if (!res.ok) throw new Error(`${pathname}: ${res.status} ${JSON.stringify(value)}`);
      return { ms: performance.now() - started, value };
    };
    await call(`/v1/folders?email=${encodeURIComponent(GMAIL)}`);
    const ready = performance.now() - t0;
    const search = async (i) => {
      const { ms, value } = await call('/v1/messages/search', { email: GMAIL, folder: BULK_FOLDER, query: `Build #${4322 - i * 3} passed`, limit: 50 });
      if (value.total < 1) throw new Error('the search found nothing');
      return ms;
    };
    const firstSearch = await search(0);
    // Later searches, once the daemon has settled after its start.
    await sleep(SETTLE_SECONDS * 1000);
    const searches = [];
    for (let i = 1; i < 6; i++) searches.push(await search(i));
    const list = await call(`/v1/messages?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent(BULK_FOLDER)}&limit=100&page=7`);
    // A read flag set and cleared, a message moved away and back: each answered once it is kept.
    const id = list.value.messages[0].id;
    const flags = [];
    for (let i = 0; i < 6; i++) flags.push((await call(`/v1/messages/${id}/status`, { email: GMAIL, folder: BULK_FOLDER, keywords: { $seen: i % 2 === 0 } })).ms);
    const moves = [];
    for (let i = 0; i < 3; i++) {
      moves.push((await call(`/v1/messages/${id}/move`, { email: GMAIL, folder: BULK_FOLDER, to_folder: 'Receipts' })).ms);
      moves.push((await call(`/v1/messages/${id}/move`, { email: GMAIL, folder: 'Receipts', to_folder: BULK_FOLDER })).ms);
    }
    return { health, ready, firstSearch, search: median(searches), list: list.ms, flag: median(flags), move: median(moves) };
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  }
}

async function daemonSection() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'pavo-bench-daemon-'));
  try {
    const dbPath = path.join(dir, 'local.db');
    await writeBigStore(dbPath);
    const { size } = await import('node:fs').then((fs) => fs.promises.stat(dbPath));
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await daemonRun(dbPath, dir));
    console.log(`sandbox daemon, ${(size / 1e6).toFixed(0)} MB store (${path.relative(ROOT, EMAIL) || EMAIL}; load ${loadAverage()}):`);
    report('start to the first /health answer', runs.map((r) => r.health), { thunderbird: '—', target: '<= 300 ms (was 1,700-2,600)' });
    report('start to the first /v1/ answer (store read)', runs.map((r) => r.ready));
    report('first subject search of the 5,000 label', runs.map((r) => r.firstSearch));
    report(`subject search of the 5,000 label, ${SETTLE_SECONDS} s on`, runs.map((r) => r.search), { target: '<= 50 ms (was 262)' });
    report('a page of 100 of that label', runs.map((r) => r.list));
    report('one flag change (read/unread)', runs.map((r) => r.flag));
    report('one move to another folder', runs.map((r) => r.move));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// --- the app ------------------------------------------------------------------------------------

async function startApp(identity) {
  const sandbox = await makeSandbox();
  let app;
  try {
    await signIn(identity, sandbox.home);
    await writeMailDatabase(sandbox.dbPath);
    app = await launchApp({ sandbox, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: EMAIL, MAIL_MCP_GUI_SESSION_PATH: path.join(sandbox.root, 'gui-session') } });
    await applySettings(app.page, { markAsReadDelay: -1, externalContentPolicy: 'ask', emailsPerPage: 100 });
  } catch (error) {
    // A build that does not start leaves no sandbox home (session token, mail database) behind.
    if (app) {
      await app.close().catch(() => {});
      await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR).catch(() => {});
    }
    await removeSandbox(sandbox);
    throw error;
  }
  return {
    app,
    page: app.page,
    async stop() {
      const address = app.env.MAIL_MCP_GUI_HTTP_ADDR;
      await app.close();
      await stopDaemon(address);
      await removeSandbox(sandbox);
    },
  };
}

/**
 * Clicks the row and returns the milliseconds from the press to the body painted in its frame:
 * the end of the first animation frame whose paint holds the body. Checked right after each
 * frame: the frame's document holds `marker` and the frame has been given its height (which the
 * frame's resize observer sets within a frame, before its paint). The same for every build,
 * whether the frame's document is new or written again (a document written again has no first
 * contentful paint of its own); it leaves out the compositor's work after the paint.
 */
async function openTime(page, subject, marker) {
  const row = page.locator('[data-email-list-scroll] [role="option"]', { hasText: subject }).first();
  await page.evaluate(() => {
    window.__pressAt = null;
    window.addEventListener('mousedown', () => (window.__pressAt ??= performance.now()), { capture: true, once: true });
  });
  await row.click();
  return page.evaluate(
    (m) =>
      new Promise((resolve) => {
        const shown = () =>
          [...document.querySelectorAll('[data-email-viewer] iframe[data-mail-frame]')].some((f) => parseFloat(f.style.height) > 0 && (f.contentDocument?.body?.textContent ?? '').includes(m));
        // A message posted from a frame's callback is handled once that frame has been painted.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => (shown() ? resolve(performance.now() - window.__pressAt) : requestAnimationFrame(afterFrame));
        const afterFrame = () => channel.port2.postMessage(0);
        requestAnimationFrame(afterFrame);
      }),
    marker,
  );
}

async function openRun(identity) {
  const run = await startApp(identity);
  try {
    const html = [];
    const text = [];
    for (let i = 0; i < 13; i++) {
      html.push(await openTime(run.page, 'This week in open-source mail', 'Three stories we liked'));
      text.push(await openTime(run.page, 'Links for the reading group', 'Here are the links'));
    }
    return { html: median(html.slice(1)), text: median(text.slice(1)) };
  } finally {
    await run.stop();
  }
}

/** Opens the 5,000-message label and loads every page of it. */
async function openBulkLabel(page) {
  await page.locator('[data-mailbox-id]', { hasText: BULK_FOLDER }).last().locator('button').first().click();
  await page.locator('[data-email-list-scroll] [role="option"]', { hasText: 'Build #5000 passed' }).waitFor();
  for (;;) {
    const done = await page.evaluate(() => {
      const box = document.querySelector('[data-email-list-scroll]');
      box.scrollTop = box.scrollHeight;
      return box.querySelector('[data-list-end]')?.textContent === '더 이상 메일이 없습니다';
    });
    if (done) break;
    await sleep(50);
  }
  await page.evaluate(() => document.querySelector('[data-email-list-scroll]').scrollTo(0, 0));
  await sleep(500);
}

async function scrollRun(identity) {
  const run = await startApp(identity);
  const { page } = run;
  try {
    await openBulkLabel(page);
    const box = await page.locator('[data-email-list-scroll]').boundingBox();
    // The pointer rests over the list while the wheel turns, as a user's does.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.evaluate(() => {
      window.__gaps = [];
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
      let last = performance.now();
      const tick = (t) => {
        window.__gaps.push(t - last);
        last = t;
        if (!window.__stop) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    // Wheel notches as fast as the input channel takes them, turning at either end.
    const end = Date.now() + SCROLL_SECONDS * 1000;
    let direction = 1;
    for (let step = 0; Date.now() < end; step++) {
      await page.mouse.wheel(0, WHEEL_PX * direction);
      if (step % 8 !== 7) continue;
      const edge = await page.evaluate(() => {
        const b = document.querySelector('[data-email-list-scroll]');
        return b.scrollTop + b.clientHeight >= b.scrollHeight - 2 ? 1 : b.scrollTop <= 0 ? -1 : 0;
      });
      if (edge === direction) direction = -direction;
    }
    const { gaps, longTasks } = await page.evaluate(() => {
      window.__stop = true;
      return { gaps: window.__gaps.slice(1), longTasks: window.__longTasks };
    });
    // The JS heap after the end of the label was reached, garbage collected.
    await page.evaluate(() => {
      const b = document.querySelector('[data-email-list-scroll]');
      b.scrollTop = b.scrollHeight;
    });
    await sleep(500);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1e6;
    return {
      p95: percentile(gaps, 95),
      p99: percentile(gaps, 99),
      over50: gaps.filter((g) => g > 50).length,
      longTasks: longTasks.length,
      longest: longTasks.length ? Math.max(...longTasks) : 0,
      heap,
    };
  } finally {
    await run.stop();
  }
}

/** Every process whose parent chain leads to `root`, with its CPU ticks and kind. */
async function processTree(root) {
  const all = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = (await readFile(`/proc/${name}/cmdline`, 'utf8')).split('\0');
      all.set(Number(name), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]), cmd });
    } catch {
      // gone meanwhile
    }
  }
  // Chromium rewrites its helpers' command lines into one string: read the flags from the text.
  const kindOf = (pid, p) => {
    if (pid === root) return 'shell';
    const text = p.cmd.join(' ');
    const type = /--type=(\S+)/.exec(text)?.[1];
    if (type === 'utility') return /NetworkService/.test(text) ? 'network' : 'utility';
    if (type) return type;
    if (/\bemail\b/.test(text)) return 'daemon';
    return /chrom/.test(text) ? 'browser' : 'other';
  };
  const out = new Map();
  const within = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 20; hops++) {
      if (p === root) return true;
      p = all.get(p)?.ppid ?? 0;
    }
    return false;
  };
  for (const [pid, p] of all) if (within(pid)) out.set(pid, { kind: kindOf(pid, p), ticks: p.ticks });
  return out;
}

async function idleRun(identity) {
  const run = await startApp(identity);
  try {
    const daemonPid = (await (await fetch(`http://${run.app.env.MAIL_MCP_GUI_HTTP_ADDR}/health`)).json()).pid;
    await run.page.locator('[data-email-list-scroll] [role="option"]').first().waitFor();
    await sleep(5000);
    const daemonTicks = async () => Number((await readFile(`/proc/${daemonPid}/stat`, 'utf8')).split(') ')[1].split(' ')[11]) + Number((await readFile(`/proc/${daemonPid}/stat`, 'utf8')).split(') ')[1].split(' ')[12]);
    const before = await processTree(run.app.proc.pid);
    const daemonBefore = await daemonTicks();
    const started = performance.now();
    await sleep(IDLE_SECONDS * 1000);
    const after = await processTree(run.app.proc.pid);
    const daemonAfter = await daemonTicks();
    const seconds = (performance.now() - started) / 1000;
    const byKind = {};
    for (const [pid, p] of after) {
      if (pid === daemonPid) continue;
      const used = p.ticks - (before.get(pid)?.ticks ?? 0);
      byKind[p.kind] = (byKind[p.kind] ?? 0) + used;
    }
    const percent = (ticks) => (100 * ticks) / TICK / seconds;
    const total = percent(Object.values(byKind).reduce((a, b) => a + b, 0));
    return { total, kinds: Object.fromEntries(Object.entries(byKind).map(([k, v]) => [k, percent(v)])), daemon: percent(daemonAfter - daemonBefore) };
  } finally {
    await run.stop();
  }
}

// --- main ---------------------------------------------------------------------------------------

console.log(`PAVO Mail ${EXECUTABLE}, ${RUNS} runs per figure, ${os.cpus().length} cores, load ${loadAverage()}`);
if (ONLY.has('daemon')) await daemonSection();
const identity = ONLY.has('open') || ONLY.has('scroll') || ONLY.has('idle') ? await startIdentityService() : null;
try {
  if (ONLY.has('open')) {
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await openRun(identity));
    console.log(`opening a message, press to body painted (each run the median of 12; load ${loadAverage()}):`);
    report('HTML newsletter', runs.map((r) => r.html), { thunderbird: '225 ms', target: '<= 60 ms (was 177)' });
    report('plain text', runs.map((r) => r.text), { thunderbird: '168 ms', target: '<= 60 ms (was 136)' });
  }
  if (ONLY.has('scroll')) {
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await scrollRun(identity));
    console.log(`wheel-scrolling the 5,000-message label for ${SCROLL_SECONDS} s (load ${loadAverage()}):`);
    report('frame gap p95', runs.map((r) => r.p95), { thunderbird: '22 ms', target: '(was 34)' });
    report('frame gap p99', runs.map((r) => r.p99), { thunderbird: '34 ms', target: '<= 33 ms (was 89)' });
    report('frame gaps over 50 ms', runs.map((r) => r.over50), { unit: '', thunderbird: '8', target: '0 (was 76)', digits: 0 });
    report('long tasks over 50 ms in the page', runs.map((r) => r.longTasks), { unit: '', target: '0', digits: 0 });
    report('longest task', runs.map((r) => r.longest), { target: '<= 50 ms (was 447-890)' });
    report('JS heap after the end, collected', runs.map((r) => r.heap), { unit: 'MB', target: 'no higher than before' });
  }
  if (ONLY.has('idle')) {
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await idleRun(identity));
    console.log(`idle ${IDLE_SECONDS} s with the inbox open, % of one core (load ${loadAverage()}):`);
    report('the app, all its processes', runs.map((r) => r.total), { unit: '%', thunderbird: '0.9 %', target: '<= 2 % (was 4.0-5.9)', digits: 2 });
    for (const kind of [...new Set(runs.flatMap((r) => Object.keys(r.kinds)))].sort()) report(`  ${kind}`, runs.map((r) => r.kinds[kind] ?? 0), { unit: '%', digits: 2 });
    report('sandbox daemon', runs.map((r) => r.daemon), { unit: '%', target: '(was 0.7-1.4)', digits: 2 });
  }
} finally {
  await identity?.stop();
}
