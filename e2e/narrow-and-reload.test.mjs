// Two seams of the mail screen in the real window against the sandbox daemon: the message list at
// 600 px keeps the opened message where it was after "back" and after the window is widened and
// narrowed again, and a reply being written survives a renderer crash (the shell loads the page
// again in the same window) without a second draft, in the mail account it was written in and only
// for the user who wrote it. Screenshots go to build/e2e-screenshots/.
/* global document, window */
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { signIn } from './identity-sandbox.mjs';
import { GMAIL, KOREAN, mailbox, screenshot, setWindowSize, signedInMail, waitForFirstPage } from './mail-fixture.mjs';

let mail;
let page;

const shot = (name) => screenshot(page, `narrow-and-reload-${name}`);
const heading = () => page.locator('section[aria-label="Message list"] h2').first();

/** Where the list row `index` is, in pixels below the top of the list's scrolling area (null: not drawn). */
const rowTop = (index) =>
  page.evaluate((i) => {
    const scroller = document.querySelector('[data-email-list-scroll]');
    const row = scroller?.querySelector(`[data-index="${i}"]`);
    if (!scroller || !row || scroller.getBoundingClientRect().height === 0) return null;
    return Math.round(row.getBoundingClientRect().top - scroller.getBoundingClientRect().top);
  }, index);

/** The row's place once the list has stopped moving (the same on two reads 150 ms apart). */
async function settledRowTop(index) {
  let last;
  let settled = null;
  await waitFor(
    async () => {
      const now = await rowTop(index);
      const same = now !== null && now === last;
      last = now;
      if (same) settled = now;
      return same;
    },
    { timeoutMs: 15_000, what: `row ${index} to come to rest` },
  ).catch(() => undefined);
  return settled ?? last ?? null;
}

/** The drawn row nearest the middle of the list's scrolling area: its index and place. */
const middleRow = () =>
  page.evaluate(() => {
    const scroller = document.querySelector('[data-email-list-scroll]');
    const box = scroller.getBoundingClientRect();
    const middle = box.height / 2;
    let best = null;
    for (const row of scroller.querySelectorAll('[data-index]')) {
      const top = row.getBoundingClientRect().top - box.top;
      if (top < 0 || top > box.height - row.getBoundingClientRect().height) continue;
      if (!best || Math.abs(top - middle) < Math.abs(best.top - middle)) best = { index: Number(row.dataset.index), top: Math.round(top) };
    }
    return best;
  });

before(async () => {
  mail = await signedInMail();
  page = await mail.start();
  await waitForFirstPage(page);
});

after(async () => {
  await mail?.stop();
});

test('at 600 px the list comes back with the opened message where it was, after "back" and after widening', { timeout: 120_000 }, async () => {
  await mailbox(page, `${GMAIL}::Notifications`).click();
  await waitFor(async () => /\/ 5000 대화$/.test((await heading().textContent()) ?? ''), { what: 'the Notifications list' });
  await setWindowSize(page, 600, 720);
  const back = page.getByRole('button', { name: 'Go back' });
  const scroller = page.locator('[data-email-list-scroll]');
  // Well down the first page, so that rows above the opened one were drawn and measured.
  await scroller.hover();
  for (let i = 0; i < 12; i += 1) await page.mouse.wheel(0, 300);
  await waitFor(async () => (await scroller.evaluate((el) => el.scrollTop)) >= 3_000, { what: 'the list to scroll' });
  const before = await middleRow();
  assert.ok(before, 'a row in the middle of the list');
  await settledRowTop(before.index);
  const opened = await middleRow();

  await page.locator(`[data-email-list-scroll] [data-index="${opened.index}"] [role="option"]`).first().click();
  await back.waitFor();
  await shot('narrow-viewer');
  await back.click();
  assert.equal(await settledRowTop(opened.index), opened.top, 'after "back" the opened row is where it was');
  await shot('narrow-back');

  // Opened again, the window widened (list and viewer side by side) and narrowed once more.
  await page.locator(`[data-email-list-scroll] [data-index="${opened.index}"] [role="option"]`).first().click();
  await back.waitFor();
  await setWindowSize(page, 1100, 720);
  const wide = await settledRowTop(opened.index);
  const height = await scroller.evaluate((el) => el.clientHeight);
  assert.ok(wide !== null && wide >= 0 && wide < height - 40, `the opened row is in view when widened (at ${wide} of ${height})`);
  await shot('widened');
  await setWindowSize(page, 600, 720);
  await back.click();
  assert.equal(await settledRowTop(opened.index), wide, 'narrowed again and back: the opened row is where it was');
  await setWindowSize(page, 1100, 720);
});

test('a reply being written comes back after the page crashed and was loaded again, in its own draft', { timeout: 120_000 }, async () => {
  await setWindowSize(page, 1100, 720);
  await mailbox(page, `${GMAIL}::INBOX`).click();
  await page.getByText('Links for the reading group', { exact: true }).first().click();
  await page.getByRole('button', { name: '답장', exact: true }).first().click();
  let composer = page.getByRole('dialog', { name: '답장' });
  let body = composer.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.waitFor();
  await body.focus();
  await page.keyboard.press('Control+Home');
  const saved = `Saved part ${Date.now()}. `;
  await page.keyboard.type(saved);
  await composer.getByRole('button', { name: '임시 저장' }).click();
  await composer.getByText(/^저장됨 /).waitFor({ timeout: 15_000 });
  const unsaved = 'Typed after the save. ';
  await body.focus();
  await page.keyboard.press('Control+Home');
  await page.keyboard.type(unsaved);
  const typed = await body.inputValue();
  assert.ok(typed.startsWith(unsaved + saved), typed.slice(0, 80));

  // The renderer crashes; the shell loads the app page again in the same window.
  page = await mail.app.crash();
  composer = page.getByRole('dialog', { name: '답장' });
  body = composer.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.waitFor({ timeout: 30_000 });
  assert.equal(await body.inputValue(), typed, 'the whole text is back, also what was not saved yet');
  assert.equal(await composer.getByRole('textbox', { name: '제목' }).inputValue(), 'Re: Links for the reading group');
  assert.match(mail.app.stderr, /PAVO Mail: the page ended unexpectedly and is loaded again\n/);
  await shot('after-crash');

  // Closing saves into the draft saved before the crash: one draft for the reply.
  await composer.getByRole('button', { name: '닫기' }).click();
  await composer.waitFor({ state: 'detached', timeout: 15_000 });
  const drafts = (await (await mail.request('GET', `/v1/messages?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent('[Gmail]/Drafts')}&limit=500`)).json()).messages;
  const reply = drafts.filter((m) => m.subject === 'Re: Links for the reading group');
  assert.equal(reply.length, 1, 'one draft for the reply');

  // Closed: a second crash brings nothing back.
  page = await mail.app.crash();
  await waitForFirstPage(page);
  await page.getByRole('button', { name: '편지쓰기' }).first().waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);
});

test('a quick reply being written comes back after the page crashed, as the reply it would have sent', { timeout: 120_000 }, async () => {
  await page.getByText('Links for the reading group', { exact: true }).first().click();
  const typed = `Quick answer ${Date.now()}, 한글도.`;
  await page.getByRole('textbox', { name: 'Write a quick reply...' }).click();
  await page.keyboard.type(typed);

  page = await mail.app.crash();
  const reply = page.getByRole('dialog', { name: '답장' });
  const body = reply.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.waitFor({ timeout: 30_000 });
  assert.equal(await body.inputValue(), typed);
  assert.equal(await reply.getByRole('textbox', { name: '제목' }).inputValue(), 'Re: Links for the reading group');
  await shot('quick-reply-after-crash');
  await reply.getByRole('button', { name: '삭제', exact: true }).click();
  await reply.waitFor({ state: 'detached', timeout: 15_000 });
});

/** Crashes the renderer (the shell loads the app page again in the same window) and attaches to the new page. */
async function crashAndReattach() {
  const crashed = new Promise((resolve) => page.once('crash', resolve));
  (await page.context().newCDPSession(page)).send('Page.crash').catch(() => undefined);
  await crashed;
  await mail.app.browser.close().catch(() => undefined);
  page = await mail.app.attach();
}

/** Opens a message of a mailbox and types a quick reply to it. */
async function typeQuickReply(mailboxId, subject, typed) {
  await mailbox(page, mailboxId).click();
  await page.getByText(subject, { exact: true }).first().click();
  await page.getByRole('textbox', { name: 'Write a quick reply...' }).click();
  await page.keyboard.type(typed);
}

const sentIn = async (account, folder) =>
  (await (await mail.request('GET', `/v1/messages?email=${encodeURIComponent(account)}&folder=${encodeURIComponent(folder)}&limit=100`)).json()).messages;

test('a reply typed in the second account comes back after a crash in that account, and goes out from it', { timeout: 120_000 }, async () => {
  const typed = `Answer from the second account ${Date.now()}. `;
  await mailbox(page, `${KOREAN}::INBOX`).click();
  await page.getByText('Conference travel details', { exact: true }).first().click();
  await page.locator('body').press('r');
  let reply = page.getByRole('dialog', { name: '답장' });
  let body = reply.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.waitFor();
  await body.focus();
  await page.keyboard.press('Control+Home');
  await page.keyboard.type(typed);
  const written = await body.inputValue();
  assert.ok(written.startsWith(typed), written.slice(0, 80));

  await crashAndReattach();
  reply = page.getByRole('dialog', { name: '답장' });
  body = reply.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.waitFor({ timeout: 30_000 });
  assert.equal(await body.inputValue(), written);
  assert.equal(await reply.getByRole('textbox', { name: '제목' }).inputValue(), 'Re: Conference travel details');
  // The account it was written in is the one shown, and the one it is sent from.
  await waitFor(async () => (await page.locator(`[data-mailbox-id="${KOREAN}::INBOX"]`).getAttribute('aria-selected')) === 'true', { what: "the second account's inbox to be selected" });
  await shot('second-account-reply-after-crash');
  await reply.getByRole('button', { name: '발송' }).click();
  await reply.waitFor({ state: 'detached', timeout: 15_000 });
  assert.equal((await sentIn(KOREAN, '보낸편지함')).filter((m) => m.subject === 'Re: Conference travel details' && m.preview?.includes(typed.trim())).length, 1, 'sent from the second account');
  assert.equal((await sentIn(GMAIL, '[Gmail]/Sent Mail')).filter((m) => m.subject === 'Re: Conference travel details').length, 0, 'not from the first');
});

test('a quick reply typed while another user was signed in does not come back', { timeout: 120_000 }, async () => {
  await typeQuickReply(`${GMAIL}::INBOX`, 'Links for the reading group', `Not for the next user ${Date.now()}`);
  // Someone else signs in to the same desktop; the page goes before it has noticed.
  await signIn(mail.identity, mail.sandbox.home, { sub: 'sandbox-user-2', email: 'other@sandbox.test', name: 'Other User', preferred_username: 'other' });
  await crashAndReattach();
  await waitForFirstPage(page);
  await page.getByRole('button', { name: '편지쓰기' }).first().waitFor();
  await new Promise((r) => setTimeout(r, 1_000));
  await shot('other-user-after-crash');
  assert.equal(await page.getByRole('dialog').count(), 0, 'no composer comes back');
  assert.equal(await page.evaluate(() => window.sessionStorage.getItem('pavo-mail:quick-reply')), null, 'the kept reply is gone');
});
