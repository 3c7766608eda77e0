// A signed-in mail screen for end-to-end tests: the sandbox identity service, a sandbox HOME
// holding a session that service accepts, and the app on the seeded sandbox daemon with its GUI
// session token in the sandbox folder. With what those tests read and do there: a mailbox's
// button and counts, the daemon's API as the page calls it, the window's size, screenshots.
//
//   const mail = await signedInMail();       // identity service, sandbox, session; no app yet
//   const page = await mail.start(env);      // the app on the sandbox daemon (env added)
//   await mail.stop();                       // app, daemon, identity service and sandbox go
//
/* global window */
import { mkdir, readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { ROOT, launchApp, makeSandbox, removeSandbox, waitFor } from './harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from './identity-sandbox.mjs';

export { GMAIL, KOREAN } from '../tools/sandbox/daemon/mail/seed.mjs';

export const SHOTS = path.join(ROOT, 'build', 'e2e-screenshots');

/**
 * Starts the identity service and signs a fresh sandbox in. `start(env)` starts the app there
 * (again after `app.close()`: the same HOME, database and token file); `app` and `page` are the
 * running one. `stop()` ends the app, the daemon it started and the identity service, and removes
 * the sandbox; a setup that fails half-way does so itself.
 */
export async function signedInMail() {
  const mail = {
    identity: null,
    sandbox: null,
    guiSession: null,
    app: null,
    page: null,
    async start(env = {}) {
      mail.app = await launchApp({
        sandbox: mail.sandbox,
        env: { PAVO_SANDBOX_ISSUER_URL: mail.identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_MCP_GUI_SESSION_PATH: mail.guiSession, ...env },
      });
      mail.page = mail.app.page;
      return mail.page;
    },
    /** A request to the daemon as the page makes it, with the token of the GUI session file. */
    async request(method, route, body) {
      const token = (await readFile(mail.guiSession, 'utf8')).trim();
      return fetch(`http://${mail.app.env.MAIL_MCP_GUI_HTTP_ADDR}${route}`, {
        method,
        headers: { 'X-Mail-Gui-Session': token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
        body: body && JSON.stringify(body),
      });
    },
    async stop() {
      try {
        const address = mail.app?.env.MAIL_MCP_GUI_HTTP_ADDR;
        await mail.app?.close();
        if (address) await stopDaemon(address);
        await mail.identity?.stop();
      } finally {
        if (mail.sandbox) await removeSandbox(mail.sandbox);
      }
    },
  };
  try {
    mail.identity = await startIdentityService();
    mail.sandbox = await makeSandbox();
    mail.guiSession = path.join(mail.sandbox.root, 'gui-session');
    await signIn(mail.identity, mail.sandbox.home);
  } catch (error) {
    await mail.stop();
    throw error;
  }
  return mail;
}

/** Waits until the first load has put the messages of the selected mailbox into the list. */
export async function waitForFirstPage(page) {
  await waitFor(() => page.evaluate(() => performance.getEntriesByName('mail-dashboard:first-page').length > 0), { timeoutMs: 30_000, what: 'the first page of the inbox' });
}

/** The sidebar button of the mailbox `account::folder`. */
export const mailbox = (page, id) => page.locator(`[data-mailbox-id="${id}"] > div > button`).last();

/** The unread and total counts the sidebar shows for a mailbox (no unread badge: 0). */
export async function countsOf(page, id) {
  const button = mailbox(page, id);
  const unread = button.locator('[aria-label^="unread "]');
  const unreadText = (await unread.count()) > 0 ? await unread.first().textContent({ timeout: 500 }).catch(() => '0') : '0';
  const total = await button.locator('[aria-label^="total "]').textContent();
  return { unread: Number(unreadText ?? 0), total: Number(total) };
}

/** Resizes the window and waits until the page has the new width. */
export async function setWindowSize(page, width, height = 720) {
  const session = await page.context().newCDPSession(page);
  const { windowId } = await session.send('Browser.getWindowForTarget');
  await session.send('Browser.setWindowBounds', { windowId, bounds: { width, height } });
  await waitFor(() => page.evaluate((w) => Math.abs(window.innerWidth - w) < 40, width), { what: `window width ${width}` });
  await session.detach();
}

/** Saves what the window shows now as build/e2e-screenshots/<name>.png. */
export async function screenshot(page, name) {
  await mkdir(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

/**
 * The daemon's health answer at the running app's GUI address, or null when none answers. The
 * request is marked as the test's own, so that a program on the address tells it from the page's.
 */
export async function daemonHealth(mail) {
  try {
    return await (await fetch(`http://${mail.app.env.MAIL_MCP_GUI_HTTP_ADDR}/health`, { headers: { 'X-Test-Probe': '1' } })).json();
  } catch {
    return null;
  }
}

/**
 * Kills the daemon and holds its port with a listener of its own, so that the shell cannot start
 * another one until `release` is called. The listener drops every connection, or with `hang`
 * takes it and never answers (a request then waits). Returns the killed pid and `release`.
 */
export async function holdDaemonPort(mail, { hang = false } = {}) {
  const [host, port] = mail.app.env.MAIL_MCP_GUI_HTTP_ADDR.split(':');
  const first = await daemonHealth(mail);
  if (!Number.isInteger(first?.pid)) throw new Error('the daemon does not report its pid');
  const sockets = new Set();
  const blocker = net.createServer((socket) => {
    if (!hang) return socket.destroy();
    sockets.add(socket);
    socket.on('error', () => {}).on('close', () => sockets.delete(socket));
    return undefined;
  });
  const deadline = Date.now() + 20_000;
  for (;;) {
    const running = await daemonHealth(mail);
    if (running && Number.isInteger(running.pid)) {
      try {
        process.kill(running.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    const held = await new Promise((resolve) => {
      blocker.once('error', () => resolve(false));
      blocker.listen(Number(port), host, () => resolve(true));
    });
    if (held) break;
    if (Date.now() > deadline) throw new Error('could not hold the daemon port');
    await new Promise((r) => setTimeout(r, 20));
  }
  const release = () =>
    new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      blocker.close(() => resolve());
    });
  return { pid: first.pid, release };
}
