#!/usr/bin/env node
// Typing into the composer's body while it holds a quoted text of about 200 KB: the time from
// each key's input event to the next frame painted after it (median and p95 over N keys), in
// Chromium (/usr/bin/chromium) against the Vite dev build of the real component.
//
//   xvfb-run -a node bench/composer-typing.bench.mjs [--keys 200]
/* global window, document, requestAnimationFrame */
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const keysArg = process.argv.indexOf('--keys');
const KEYS = keysArg > 0 ? Number(process.argv[keysArg + 1]) : 200;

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
  for (const [label, query] of [['plain text area (the browser alone)', '?plain'], ['composer', '']]) await measure(label, query);
} finally {
  await browser.close();
  await server.close();
}

async function measure(label, query) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await page.goto(url + query);
  const body = page.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.waitFor();
  const length = await body.evaluate((el) => el.value.length);
  await body.click();
  await page.keyboard.press('Control+Home');
  // Input event → the frame after the next animation frame (the paint that shows the key).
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
  const latencies = await page.evaluate(() => window.__latencies);
  const sorted = [...latencies].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
  console.log(`${label}, body holding ${length} characters, ${sorted.length} keys: input-to-paint median ${at(50).toFixed(2)} ms, p95 ${at(95).toFixed(2)} ms, max ${sorted.at(-1).toFixed(2)} ms`);
  if (!query) {
    await page.waitForTimeout(5_200);
    console.log(`  autosaves: ${await page.evaluate(() => window.__saves)} (one, 5 s after the last key)`);
  }
  await page.close();
}
