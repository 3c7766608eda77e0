#!/usr/bin/env node
// Typing into the composer's body while it holds a quoted text of about 200 KB: the time from
// each key's input event to the frame painted after it (median, p95, max over N keys).
//  1. Chromium (/usr/bin/chromium) on the Vite dev build of the real component (development
//     React), beside a bare text area holding the same text: the browser's own cost.
//  2. The real window (build/pavo-mail, production bundle) replying to a 200 KB message that the
//     sandbox daemon delivered to the signed-in owner's inbox.
//
//   xvfb-run -a node bench/composer-typing.bench.mjs [--keys 200]
/* global window, document, requestAnimationFrame */
import path from 'node:path';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';
import { launchApp, makeSandbox, removeSandbox } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const keysArg = process.argv.indexOf('--keys');
const KEYS = keysArg > 0 ? Number(process.argv[keysArg + 1]) : 200;
const BODY = '메시지를 작성하세요...';

/** Types KEYS characters at the start of the body and reports the input-to-paint times. */
async function measure(page, label) {
  const body = page.getByRole('textbox', { name: BODY });
  await body.waitFor();
  const length = await body.evaluate((el) => el.value.length);
  await body.click();
  await page.keyboard.press('Control+Home');
  await page.evaluate(() => {
    window.__latencies = [];
    document.addEventListener(
      'input',
      (e) => {
        const start = e.timeStamp;
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => window.__latencies.push(performance.now() - start);
          channel.port2.postMessage(null);
        });
      },
      true,
    );
  });
  const text = 'abcdefghij klmnopqrst ';
  for (let i = 0; i < KEYS; i += 1) {
    await page.keyboard.type(text[i % text.length]);
    await page.waitForTimeout(30);
  }
  await page.waitForTimeout(200);
  const sorted = (await page.evaluate(() => window.__latencies)).sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
  console.log(`${label}, body of ${length} characters, ${sorted.length} keys: input-to-paint median ${at(50).toFixed(2)} ms, p95 ${at(95).toFixed(2)} ms, max ${sorted.at(-1).toFixed(2)} ms`);
}

async function devBuild() {
  const server = await createServer({
    configFile: path.join(ROOT, 'web', 'vite.config.ts'),
    root: path.join(ROOT, 'bench', 'composer-typing'),
    server: { host: '127.0.0.1', port: 0 },
    logLevel: 'error',
  });
  await server.listen();
  const url = `http://127.0.0.1:${server.httpServer.address().port}/`;
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: false });
  try {
    for (const [label, query] of [['dev build: bare text area (the browser alone)', '?plain'], ['dev build: composer', '']]) {
      const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
      await page.goto(url + query);
      await measure(page, label);
      if (!query) {
        await page.waitForTimeout(5_200);
        console.log(`  autosaves: ${await page.evaluate(() => window.__saves)} (one, 5 s after the last key)`);
      }
      await page.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

async function realWindow() {
  const identity = await startIdentityService();
  const sandbox = await makeSandbox();
  await signIn(identity, sandbox.home);
  const guiSession = path.join(sandbox.root, 'gui-session');
  const app = await launchApp({ sandbox, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_MCP_GUI_SESSION_PATH: guiSession } });
  try {
    const page = app.page;
    await page.getByRole('button', { name: '편지쓰기' }).waitFor({ timeout: 30_000 });
    const line = '가나다라마바사 The quick brown fox jumps over the lazy dog. 0123456789 ';
    const text = Array.from({ length: Math.ceil(200_000 / (line.length + 1)) }, (_, i) => `${i}: ${line}`).join('\n');
    const token = (await readFile(guiSession, 'utf8')).trim();
    const sent = await fetch(`http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}/v1/messages/send`, {
      method: 'POST',
      headers: { 'X-Mail-Gui-Session': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: 'pavo.sandbox@gmail.com', to: 'pavo.sandbox@gmail.com', subject: 'Large quote', body: text }),
    });
    if (!sent.ok) throw new Error(`send failed: ${sent.status}`);
    await page.locator('[data-mailbox-id="pavo.sandbox@gmail.com::INBOX"] > div > button').last().click();
    await page.getByText('Large quote', { exact: true }).first().click({ timeout: 30_000 });
    await page.getByRole('button', { name: '답장', exact: true }).first().click();
    await measure(page, 'real window: reply composer');
  } finally {
    await app.close();
    await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
    await removeSandbox(sandbox);
    await identity.stop();
  }
}

await devBuild();
await realWindow();
