// A signed-in window on the sandbox daemon whose mail database is written before the start:
// the seeded sample mail plus the messages a reading test adds to the Gmail inbox, and a
// loopback HTTP listener that records every request (the only address test mail names).
/* global document */
import { mkdir, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before } from 'node:test';
import { launchApp, makeSandbox, removeSandbox, waitFor } from './harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from './identity-sandbox.mjs';
import { screenshot, waitForFirstPage as waitForFirstLoad } from './mail-fixture.mjs';
import { GMAIL, seedOwner } from '../tools/sandbox/daemon/mail/seed.mjs';

export { setWindowSize } from './mail-fixture.mjs';
export const OWNER = 'sandbox-user-1';

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="240" height="120"><rect width="240" height="120" fill="#3b82f6"/><circle cx="60" cy="60" r="40" fill="#fde047"/></svg>';

/** An HTTP listener on 127.0.0.1 that answers every request and remembers its path. */
export async function recordingListener() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url.startsWith('/img/')) {
      res.writeHead(200, { 'content-type': 'image/svg+xml', 'cache-control': 'no-store' });
      res.end(SVG);
      return;
    }
    res.writeHead(204, { 'cache-control': 'no-store' });
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    clear: () => requests.splice(0),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/**
 * The identity service and a recording listener for the tests of one file: started before its
 * first test, ended after its last; its `identity` and `listener` are there once the tests run.
 */
export function readingServices() {
  const services = { identity: null, listener: null };
  before(async () => {
    services.identity = await startIdentityService();
    services.listener = await recordingListener();
  });
  after(async () => {
    await services.listener?.close();
    await services.identity?.stop();
  });
  return services;
}

/**
 * Writes the owner's mail database: the seed plus `extra` messages (fields as the daemon's store
 * keeps them: subject, html, text, from, to, attachments, keywords...) in the Gmail inbox,
 * newest first in the order given and newer than every seeded message.
 */
export async function writeMailDatabase(dbPath, extra = []) {
  const now = Date.now();
  const record = seedOwner({ accounts: [] }, now - 60_000);
  for (const [i, fields] of extra.entries()) {
    const id = String(record.mail.nextId++);
    record.mail.messages.push({
      account: GMAIL,
      folder: 'INBOX',
      date: new Date(now - i * 1000).toISOString(),
      from: { name: 'Corpus', address: 'corpus@example.test' },
      to: [{ name: 'PAVO Sandbox', address: GMAIL }],
      keywords: {},
      ...fields,
      id,
      message_id: `<corpus-${id}@example.test>`,
    });
  }
  await mkdir(path.dirname(dbPath), { recursive: true });
  await writeFile(dbPath, `${JSON.stringify({ version: 1, owners: { [OWNER]: record } })}\n`, { mode: 0o600 });
}

/**
 * Starts the signed-in app on a prepared database; `settings` go into the settings store, `env`
 * into the app's environment.
 * `stop()` ends the app and its daemon and removes the sandbox; a start that fails does so itself.
 */
export async function startReadingApp(identity, { extra = [], settings = {}, theme = 'light', env = {} } = {}) {
  const sandbox = await makeSandbox();
  let app;
  const stop = async () => {
    try {
      await app?.close();
      if (app) await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
    } finally {
      await removeSandbox(sandbox);
    }
  };
  try {
    await signIn(identity, sandbox.home);
    await writeMailDatabase(sandbox.dbPath, extra);
    app = await launchApp({
      sandbox,
      env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_MCP_GUI_SESSION_PATH: path.join(sandbox.root, 'gui-session'), ...env },
    });
    await applySettings(app.page, settings, theme);
  } catch (error) {
    await stop();
    throw error;
  }
  return { app, page: app.page, sandbox, stop };
}

/** Puts settings and the theme into local storage and reloads the page with them. */
export async function applySettings(page, settings, theme = 'light') {
  await page.evaluate(
    ([s, t]) => {
      const stored = JSON.parse(localStorage.getItem('settings-storage') ?? '{"state":{},"version":1}');
      stored.state = { ...stored.state, ...s };
      localStorage.setItem('settings-storage', JSON.stringify(stored));
      localStorage.setItem('theme-storage', JSON.stringify({ state: { theme: t }, version: 0 }));
    },
    [settings, theme],
  );
  await page.reload();
  await waitForFirstPage(page);
}

export async function waitForFirstPage(page) {
  await waitForFirstLoad(page);
  await page.locator('[data-email-list-scroll] [role="option"]').first().waitFor({ timeout: 30_000 });
}

/** Scrolls the message list until a row holding `text` is mounted, then returns it. */
export async function findRow(page, text, { maxSteps = 400 } = {}) {
  const row = page.locator('[data-email-list-scroll] [role="option"]', { hasText: text }).first();
  let direction = 1;
  for (let step = 0; step < maxSteps; step += 1) {
    if ((await row.count()) > 0) return row;
    const moved = await page.evaluate((d) => {
      const box = document.querySelector('[data-email-list-scroll]');
      const before = box.scrollTop;
      box.scrollBy(0, d * box.clientHeight * 0.8);
      return box.scrollTop !== before;
    }, direction);
    if (!moved) direction = -direction;
    await page.waitForTimeout(40);
  }
  throw new Error(`no row with ${text}`);
}

/** Clicks the row holding `text` (with `options` for the click), finding it again if the list moved. */
export async function clickRow(page, text, options = {}) {
  for (let attempt = 0; ; attempt += 1) {
    const row = await findRow(page, text);
    try {
      await row.click({ timeout: 3_000, ...options });
      return;
    } catch (error) {
      if (attempt >= 4) throw error;
    }
  }
}

/** Opens the message whose row holds `subject` and waits until its body is painted in the viewer. */
export async function openMessage(page, subject, marker) {
  await clickRow(page, subject);
  await page.locator('[data-email-viewer] h1', { hasText: subject }).waitFor();
  if (marker) await waitForFrame(page, marker);
}

/** Waits for the viewer's mail frame whose document holds `marker` to finish loading. */
export async function waitForFrame(page, marker, scope = '[data-email-viewer]') {
  await waitFor(
    () =>
      page.evaluate(
        ([m, s]) => {
          const frames = [...document.querySelectorAll(`${s} iframe[data-mail-frame]`)];
          const frame = frames.find((f) => (f.contentDocument?.documentElement?.outerHTML ?? '').includes(m));
          return Boolean(frame && frame.contentDocument && frame.contentDocument.readyState === 'complete' && frame.contentDocument.body);
        },
        [marker, scope],
      ),
    { what: `the mail frame holding ${marker}` },
  );
}

export const shot = (page, name) => screenshot(page, `reading-${name}`);
