#!/usr/bin/env node
// Reading-mail figures in the real window against the sandbox daemon (run under a display):
//  1. cold start of a signed-in user to the first inbox rows painted, median of N, beside bare
//     `chromium --app` on the built index.html (first contentful paint), alternating;
//  2. the 5,000-message label fully loaded: rows mounted, frame times while scrolling from top to
//     bottom with the mouse wheel (requestAnimationFrame deltas in the page), and a
//     mark-as-read from the keyboard (Shift+I) to the repainted row;
//  3. opening a message, from the click to its body painted in the mail frame: the seeded HTML
//     newsletter and a plain-text mail, median of N each.
//
//   xvfb-run -a node bench/reading.bench.mjs [--runs 10]
/* global window, document, requestAnimationFrame, KeyboardEvent */
import path from 'node:path';
import { ROOT, launchApp, makeSandbox } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';
import { applySettings, clickRow, writeMailDatabase } from '../e2e/reading-fixture.mjs';
import { firstContentfulPaint, median, parseArgs, percentile, serveDist, withBareChromium } from './lib/common.mjs';

const args = parseArgs();
const RUNS = Number(args.runs ?? 10);
const DIST = path.join(ROOT, 'web', 'dist');

const fmt = (x) => x.toFixed(1);

/** Epoch time at which the first message rows of the inbox were painted. */
const ROWS_PAINTED = () =>
  new Promise((resolve) => {
    const check = () => {
      if (document.querySelector('[data-email-list-scroll] [role="option"]')) requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
      else setTimeout(check, 2);
    };
    check();
  });

async function coldStart(identity) {
  const sandbox = await makeSandbox();
  await signIn(identity, sandbox.home);
  await writeMailDatabase(sandbox.dbPath);
  const t0 = Date.now();
  const app = await launchApp({ sandbox, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_MCP_GUI_SESSION_PATH: path.join(sandbox.root, 'gui-session') } });
  try {
    const painted = await app.page.evaluate(ROWS_PAINTED);
    // A row already there when the page was reached is dated by the dashboard's own mark.
    const mark = await app.page.evaluate(() => {
      const entry = performance.getEntriesByName('mail-dashboard:first-page')[0];
      return entry ? performance.timeOrigin + entry.startTime : null;
    });
    return Math.min(painted, mark ?? painted) - t0;
  } finally {
    const address = app.env.MAIL_MCP_GUI_HTTP_ADDR;
    await app.close();
    await stopDaemon(address);
  }
}

function bareChromium(server) {
  return withBareChromium(server, async (page, t0) => (await firstContentfulPaint(page)) - t0);
}

/** Clicks a row and returns the milliseconds until the message's body is painted in its frame (or as text). */
async function openTime(page, subject, marker) {
  const row = page.locator('[data-email-list-scroll] [role="option"]', { hasText: subject }).first();
  await page.evaluate(() => {
    window.__clickAt = null;
    window.addEventListener('mousedown', () => (window.__clickAt ??= performance.now()), { capture: true, once: true });
  });
  await row.click();
  return page.evaluate(
    (m) =>
      new Promise((resolve) => {
        const check = () => {
          const frame = [...document.querySelectorAll('[data-email-viewer] iframe[data-mail-frame]')].find((f) => (f.contentDocument?.documentElement?.outerHTML ?? '').includes(m));
          const doc = frame?.contentDocument;
          if (doc && doc.readyState === 'complete' && doc.body && frame.offsetHeight > 0) {
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - window.__clickAt)));
          } else setTimeout(check, 1);
        };
        check();
      }),
    marker,
  );
}

const identity = await startIdentityService();
const server = await serveDist(DIST, { standInShell: false });
try {
  // 1. Cold start.
  const shell = [];
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    bare.push(await bareChromium(server));
    shell.push(await coldStart(identity));
  }
  console.log(`cold start to the first inbox rows painted (median of ${RUNS}, signed in, sandbox daemon):`);
  console.log(`  pavo-mail        ${fmt(median(shell))} ms   [${shell.map(fmt).join(', ')}]`);
  console.log(`  chromium --app   ${fmt(median(bare))} ms   [${bare.map(fmt).join(', ')}]  (first contentful paint of index.html)`);
  console.log(`  ratio            ${(median(shell) / median(bare)).toFixed(2)}   (target <= 2.5)`);

  // 2 and 3 in one window.
  const sandbox = await makeSandbox();
  await signIn(identity, sandbox.home);
  await writeMailDatabase(sandbox.dbPath);
  const app = await launchApp({ sandbox, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_MCP_GUI_SESSION_PATH: path.join(sandbox.root, 'gui-session') } });
  const page = app.page;
  try {
    await applySettings(page, { markAsReadDelay: -1, externalContentPolicy: 'ask', emailsPerPage: 100 });
    const html = [];
    const text = [];
    for (let i = 0; i < RUNS + 1; i++) {
      html.push(await openTime(page, 'This week in open-source mail', 'Three stories we liked'));
      text.push(await openTime(page, 'Links for the reading group', 'Here are the links'));
    }
    html.shift();
    text.shift();
    console.log(`opening a message, click to body painted in its frame (median of ${RUNS}, after one warm-up):`);
    console.log(`  HTML newsletter  ${fmt(median(html))} ms   [${html.map(fmt).join(', ')}]   (target <= 100 ms)`);
    console.log(`  plain text       ${fmt(median(text))} ms   [${text.map(fmt).join(', ')}]   (target <= 50 ms)`);

    await page.locator('[data-mailbox-id]', { hasText: 'Notifications' }).last().locator('button').first().click();
    await page.locator('[data-email-list-scroll] [role="option"]', { hasText: 'Build #5000 passed' }).waitFor();
    const loadStart = Date.now();
    for (;;) {
      const done = await page.evaluate(() => {
        const box = document.querySelector('[data-email-list-scroll]');
        box.scrollTop = box.scrollHeight;
        return box.querySelector('[data-list-end]')?.textContent === '더 이상 메일이 없습니다';
      });
      if (done) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const loadMs = Date.now() - loadStart;
    const heading = await page.locator('section[aria-label="메일 목록"] h2').innerText();
    await page.evaluate(() => document.querySelector('[data-email-list-scroll]').scrollTo(0, 0));
    await page.waitForTimeout(300);
    const box = await page.locator('[data-email-list-scroll]').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.evaluate(() => {
      window.__frames = [];
      window.__maxRows = 0;
      let last = performance.now();
      const tick = (t) => {
        window.__frames.push(t - last);
        last = t;
        window.__maxRows = Math.max(window.__maxRows, document.querySelectorAll('[data-email-list-scroll] [role="option"]').length);
        if (!window.__stopFrames) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const scrollStart = Date.now();
    for (;;) {
      await page.mouse.wheel(0, 400);
      const atEnd = await page.evaluate(() => {
        const b = document.querySelector('[data-email-list-scroll]');
        return b.scrollTop + b.clientHeight >= b.scrollHeight - 2;
      });
      if (atEnd) break;
    }
    const scrollMs = Date.now() - scrollStart;
    const { frames, maxRows } = await page.evaluate(() => {
      window.__stopFrames = true;
      return { frames: window.__frames.slice(1), maxRows: window.__maxRows };
    });
    console.log(`the 5,000-message label (${heading}), every page loaded in ${loadMs} ms:`);
    console.log(`  rows mounted at most ${maxRows}   (target <= 150)`);
    console.log(`  wheel scroll top to bottom in ${scrollMs} ms, ${frames.length} frames: median ${fmt(median(frames))} ms, p95 ${fmt(percentile(frames, 95))} ms   (targets <= 16.7 / <= 33 ms)`);

    // Mark-as-read from the keyboard: an unread message of the label, opened and left unread.
    await page.evaluate(() => document.querySelector('[data-email-list-scroll]').scrollTo(0, 0));
    const repaint = [];
    for (const n of [5000, 4970, 4940, 4910, 4880]) {
      const subject = `Build #${n} passed`;
      await clickRow(page, subject);
      await page.locator('[data-email-viewer] h1', { hasText: subject }).waitFor();
      const ms = await page.evaluate(
        (s) =>
          new Promise((resolve) => {
            const row = () => [...document.querySelectorAll('[data-email-list-scroll] [role="option"]')].find((r) => r.textContent.includes(s));
            const unread = () => row()?.querySelector('.bg-blue-500') !== null && row()?.querySelector('.bg-blue-500') !== undefined;
            const start = performance.now();
            const watch = () => {
              if (!unread()) requestAnimationFrame(() => resolve(performance.now() - start));
              else setTimeout(watch, 0);
            };
            window.dispatchEvent(new KeyboardEvent('keydown', { key: 'I', shiftKey: true, bubbles: true, cancelable: true }));
            watch();
          }),
        subject,
      );
      repaint.push(ms);
    }
    console.log(`  mark-as-read from the keyboard to the repainted row: median ${fmt(median(repaint))} ms [${repaint.map(fmt).join(', ')}]   (target <= 50 ms)`);
  } finally {
    const address = app.env.MAIL_MCP_GUI_HTTP_ADDR;
    await app.close();
    await stopDaemon(address);
  }
} finally {
  server.close();
  await identity.stop();
}
