// The shell carrying the page's requests to the daemon, at its seams, in the real window: a send
// to a daemon that was stopped meanwhile, written into a kept connection (which it closes unread
// when it wakes) or on a new one (which waits in its queue until it wakes), a daemon that takes
// a send whole and closes without an answer, and a request still waiting for its turn (six
// others in flight) when the page is reloaded or its renderer crashes. A stand-in daemon of this
// user takes the address; our daemon comes back after each test.
/* global window */
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, afterEach, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { GMAIL, daemonHealth, mailbox, signedInMail, waitForFirstPage } from './mail-fixture.mjs';
import { giveAddressTo, startDaemonStandIn } from './stand-ins.mjs';

const FAILED_SEND = '메일을 보내지 못했습니다';

let mail;
let app;
let page;
// What our daemon answered to the page's GET requests of the first load, for stand-ins to answer alike.
let answers;
// Stand-ins still running when a test failed half-way: ended after the last test.
const standIns = new Set();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rows = () => page.locator('section[aria-label="Message list"] [role="option"]');
const base = () => `http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}`;
const token = async () => (await readFile(mail.guiSession, 'utf8')).trim();

before(async () => {
  mail = await signedInMail();
  page = await mail.start();
  app = mail.app;
  await waitForFirstPage(page);
  const urls = await page.evaluate((origin) => [...new Set(performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.startsWith(`${origin}/`)))], base());
  answers = {};
  for (const route of ['/health', ...urls.map((u) => u.slice(base().length))]) {
    const reply = await mail.request('GET', route);
    if (reply.ok) answers[route] = { status: reply.status, body: await reply.text() };
  }
  assert.ok(Object.keys(answers).some((r) => r.startsWith('/v1/messages?')), `the first load's list is among ${Object.keys(answers)}`);
});

// A composer a failed test left open is closed without keeping its text.
afterEach(async () => {
  const dialog = page.getByRole('dialog', { name: '새 메시지' });
  if ((await dialog.count()) === 0) return;
  await dialog.getByRole('button', { name: '닫기' }).click();
  const discard = dialog.getByRole('alert').getByRole('button', { name: '삭제' });
  await waitFor(async () => (await dialog.count()) === 0 || (await discard.count()) > 0, { timeoutMs: 15_000, what: 'the composer to close' });
  if ((await dialog.count()) > 0) await discard.click();
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
});

after(async () => {
  await Promise.all([...standIns].map((standIn) => standIn.end()));
  await mail?.stop();
});

/** A stand-in daemon of this user on the daemon's address, answering like ours did. */
async function standInOnAddress(options = {}) {
  const standIn = startDaemonStandIn(app.env.MAIL_MCP_GUI_HTTP_ADDR, { answers, ...options });
  standIns.add(standIn);
  await giveAddressTo(mail, standIn, 'the stand-in on the address');
  return standIn;
}

/** Ends the stand-in; the shell starts our daemon when the page asks for the session. */
async function backToOurDaemon(standIn) {
  await standIn.end();
  standIns.delete(standIn);
  await waitFor(async () => (await app.invoke('gui_session')).ok && Number.isInteger((await daemonHealth(mail))?.pid), { timeoutMs: 60_000, what: 'the shell to start our daemon again' });
}

/** The inbox lists our daemon's messages, with no failure shown. */
async function inboxListsAgain() {
  await mailbox(page, `${GMAIL}::INBOX`).click();
  await waitFor(async () => (await rows().count()) > 0 && (await page.getByRole('alert').count()) === 0, { timeoutMs: 20_000, what: 'the inbox listed by our daemon' });
}

/** Opens the composer and writes a message whose subject holds `marker`; returns the composer's dialog. */
async function writeMail(marker) {
  await page.getByRole('button', { name: '편지쓰기' }).first().click();
  const dialog = page.getByRole('dialog', { name: '새 메시지' });
  await dialog.waitFor();
  await dialog.getByRole('combobox', { name: '받는 사람' }).fill('friend@example.com');
  await dialog.getByRole('combobox', { name: '받는 사람' }).press('Tab');
  await dialog.getByRole('textbox', { name: '제목' }).fill(`Carried ${marker}`);
  await dialog.getByRole('textbox', { name: '메시지를 작성하세요...' }).fill('Sent once');
  return dialog;
}

/**
 * Three sends of the page at once, without a marker, all answered: they leave kept-alive
 * connections to the stand-in and the browser's preflight answer for the send's address, so that
 * the next send goes out at once on a kept connection.
 */
async function leaveKeptConnections() {
  const statuses = await page.evaluate(
    async ({ origin, sessionToken }) => {
      const headers = { Accept: 'application/json', 'Content-Type': 'application/json', 'X-Mail-Gui-Session': sessionToken };
      const one = async () => (await fetch(`${origin}/v1/messages/send`, { method: 'POST', headers, body: '{}' })).status;
      return Promise.all([one(), one(), one()]);
    },
    { origin: base(), sessionToken: await token() },
  );
  assert.deepEqual(statuses, [200, 200, 200]);
}

/** Waits until the composer has closed or shows a failure; returns the failure's text ('' when it closed). */
async function sendOutcome(dialog) {
  const alert = dialog.getByRole('alert');
  await waitFor(async () => (await dialog.count()) === 0 || (await alert.count()) > 0, { timeoutMs: 30_000, what: 'the send to finish' });
  return (await dialog.count()) === 0 ? '' : (await alert.allTextContents()).join(' | ');
}

// A daemon stopped while the page sends, woken `resumeAfter` after the click. Clicked at once,
// the send is written into a kept connection: the daemon, stopped past its 5 s idle limit, closes
// it unread once woken, and the send goes again on a new connection. Clicked once the shell's
// kept connections have expired (2 s; none comes back idle from a stopped daemon), it goes on a
// new connection, which waits unaccepted in the stopped daemon's queue until it wakes.
for (const { kept, resumeAfter } of [
  { kept: true, resumeAfter: 8_000 },
  { kept: false, resumeAfter: 8_000 },
  { kept: false, resumeAfter: 12_000 },
]) {
  const how = kept
    ? `written into a kept connection of a daemon stopped for ${resumeAfter / 1000} s, which closes it unread when woken,`
    : `on a new connection that a stopped daemon leaves unaccepted for ${resumeAfter / 1000} s`;
  test(`a send ${how} goes out once and is sent`, { timeout: 120_000 }, async () => {
    const marker = `stopped-${kept ? 'kept' : 'new'}-${resumeAfter}-${Date.now()}`;
    const standIn = await standInOnAddress();
    try {
      const dialog = await writeMail(marker);
      await leaveKeptConnections();
      standIn.signal('SIGSTOP');
      if (!kept) await sleep(2_500);
      await dialog.getByRole('button', { name: '발송' }).click();
      await sleep(resumeAfter);
      standIn.signal('SIGCONT');
      const failure = await sendOutcome(dialog);
      assert.equal(failure, '', 'the composer closes without a failure');
      assert.equal(await page.getByText(FAILED_SEND).count(), 0);
      await sleep(1_000); // a second copy would have arrived by now
      // The composer may have saved a draft meanwhile (after a pause in the typing): only sends count.
      const sends = standIn.requests(marker).filter((h) => h.request === 'POST /v1/messages/send');
      assert.equal(sends.length, 1, `the send reached the daemon once: ${JSON.stringify(standIn.requests(marker))}`);
    } finally {
      await backToOurDaemon(standIn);
    }
  });
}

test('a send the daemon read whole and then closed without an answer fails in the page and is never sent again', { timeout: 120_000 }, async () => {
  const marker = `closed-${Date.now()}`;
  const standIn = await standInOnAddress({ closeOn: marker });
  let dialog;
  try {
    dialog = await writeMail(marker);
    await leaveKeptConnections();
    await dialog.getByRole('button', { name: '발송' }).click();
    const failure = await sendOutcome(dialog);
    assert.ok(failure.includes(FAILED_SEND), `the composer says the send failed: ${failure}`);
    await sleep(2_000); // a second copy would have arrived by now
    assert.equal(standIn.requests(marker).length, 1, `the send reached the daemon once: ${JSON.stringify(standIn.requests(marker))}`);
  } finally {
    await backToOurDaemon(standIn);
  }
  // Our daemon back: the text kept in the composer goes out.
  await dialog.getByRole('button', { name: '발송' }).click();
  assert.equal(await sendOutcome(dialog), '');
});

for (const { gone, leave } of [
  { gone: 'still there', leave: null },
  { gone: 'reloaded', leave: async () => page.reload() },
  { gone: 'crashed', leave: async () => (page = await app.crash()) },
]) {
  test(`a request waiting behind six in flight when the page is ${gone}: ${leave ? 'never sent, and the new page works' : 'sent once they are answered'}`, { timeout: 120_000 }, async () => {
    const marker = `waiting-${Date.now()}`;
    const standIn = await standInOnAddress({ holdMs: 8_000 });
    const sessionToken = await token();
    const held = (kind) => standIn.heard.filter((h) => h[kind]?.startsWith('POST /v1/hold/')).length;
    try {
      // The waiting request's address is asked once before, so that it goes out without a preflight.
      const ask = (body) =>
        page.evaluate(
          ({ url, headers, text }) => {
            window.__waiting = fetch(url, { method: 'POST', headers, body: text }).then((r) => r.status, (e) => String(e));
          },
          { url: `${base()}/v1/waiting`, headers: { Accept: 'application/json', 'Content-Type': 'application/json', 'X-Mail-Gui-Session': sessionToken }, text: body },
        );
      await ask('{}');
      assert.equal(await page.evaluate(() => window.__waiting), 200);
      await page.evaluate(
        ({ origin, headers }) => {
          for (let i = 0; i < 6; i += 1) fetch(`${origin}/v1/hold/${i}`, { method: 'POST', headers, body: '{}' }).catch(() => undefined);
        },
        { origin: base(), headers: { Accept: 'application/json', 'Content-Type': 'application/json', 'X-Mail-Gui-Session': sessionToken } },
      );
      await waitFor(() => held('request') === 6, { timeoutMs: 15_000, what: 'the six held requests at the stand-in' });
      await ask(JSON.stringify({ marker }));
      await sleep(1_000);
      assert.equal(standIn.requests(marker).length, 0, 'the request waits its turn while six are in flight');

      const heardBefore = standIn.heard.length;
      if (leave) await leave();
      await waitFor(() => held('answered') === 6, { timeoutMs: 20_000, what: 'the six held requests to be answered' });
      await sleep(3_000); // the waiting request has had its turn
      if (leave) {
        assert.deepEqual(standIn.requests(marker), [], 'the waiting request of the page that is gone never reached the daemon');
        // The new page's own requests are carried and answered: it lists its inbox from the stand-in.
        await waitForFirstPage(page);
        assert.ok(standIn.heard.slice(heardBefore).some((h) => h.answered?.startsWith('GET /v1/messages?')), 'the new page\'s list was answered by the stand-in');
      } else {
        assert.equal(await page.evaluate(() => window.__waiting), 200);
        assert.deepEqual(standIn.requests(marker).map((h) => h.request), ['POST /v1/waiting'], 'the waiting request went out once');
      }
    } finally {
      await backToOurDaemon(standIn);
    }
    await inboxListsAgain();
  });
}
