// The mail screen in the real window against the sandbox daemon: the mailbox tree of both seeded
// accounts, mailbox selection and the window title, the account order by drag, search and the
// shortcut help from the keyboard, new mail noticed by the inbox poll, the narrow layout, and
// sign-out. Screenshots (light, dark, narrow) go to build/e2e-screenshots/.
/* global window, document */
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { GMAIL, KOREAN, countsOf, mailbox, screenshot, setWindowSize, signedInMail, waitForFirstPage } from './mail-fixture.mjs';

let mail;
let page;

const root = (account) => page.locator(`[data-mailbox-id="account-root-${account}"]`);
const rootOrder = () => page.locator('[data-mailbox-id^="account-root-"]').evaluateAll((els) => els.map((e) => e.dataset.mailboxId));
const shot = (name) => screenshot(page, `mail-screen-${name}`);

/** Counts new-mail tones and pavo_logout calls in every document of the window. */
const INSTRUMENT = () => {
  window.__tones = 0;
  const Ctx = window.AudioContext;
  if (Ctx) {
    const create = Ctx.prototype.createOscillator;
    Ctx.prototype.createOscillator = function createOscillator() {
      window.__tones += 1;
      return create.call(this);
    };
  }
};

before(async () => {
  mail = await signedInMail();
  page = await mail.start();
  await page.addInitScript(INSTRUMENT);
  await page.reload();
  await waitForFirstPage(page);
});

after(async () => {
  await mail?.stop();
});

test('the tree shows both accounts with their counts, and the inbox is selected', async () => {
  await root(GMAIL).waitFor();
  await root(KOREAN).waitFor();
  assert.deepEqual(await rootOrder(), [`account-root-${GMAIL}`, `account-root-${KOREAN}`]);
  assert.deepEqual(await countsOf(page, `${GMAIL}::Notifications`), { unread: 500, total: 5000 });
  const inbox = await countsOf(page, `${GMAIL}::INBOX`);
  assert.ok(inbox.total > 0, 'the inbox has mail');
  assert.match(await page.title(), /^받은편지함 \(\d+\) - Webmail$/);
  await shot('light');
});

test('selecting a mailbox loads it and titles the window after it', async () => {
  const listed = page.waitForResponse((r) => r.url().includes('/v1/messages?') && r.url().includes('folder=Notifications'));
  await mailbox(page, `${GMAIL}::Notifications`).click();
  assert.equal((await listed).status(), 200);
  await waitFor(async () => (await page.title()) === 'Notifications (500) - Webmail', { what: 'the Notifications title' });
  // Back to the inbox for the tests below.
  await mailbox(page, `${GMAIL}::INBOX`).click();
  await waitFor(async () => (await page.title()).startsWith('받은편지함'), { what: 'the inbox title' });
});

test('"/" focuses the search field and Enter searches', async () => {
  await page.locator('body').click({ position: { x: 900, y: 400 } });
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-search-input')), true);
  const searched = page.waitForRequest((r) => r.url().endsWith('/v1/messages/search') && r.method() === 'POST');
  await page.keyboard.type('invoice');
  await page.keyboard.press('Enter');
  assert.equal(JSON.parse((await searched).postData() ?? '{}').query, 'invoice');
  await page.getByRole('button', { name: 'Clear search' }).click();
  assert.equal(await page.locator('[data-search-input]').inputValue(), '');
});

test('"?" opens the shortcut help and any key closes it', async () => {
  await page.locator('body').click({ position: { x: 900, y: 400 } });
  await page.keyboard.press('Shift+?');
  const help = page.getByRole('dialog', { name: '키보드 단축키' });
  await help.waitFor();
  assert.equal(await help.getByRole('listitem').count(), 18);
  await shot('help');
  await page.keyboard.press('a');
  await help.waitFor({ state: 'detached' });
});

test('a message delivered to the inbox is noticed within one poll: tone played, tree counts updated', { timeout: 60_000 }, async () => {
  const before = await countsOf(page, `${GMAIL}::INBOX`);
  const tones = await page.evaluate(() => window.__tones);
  const sent = await mail.request('POST', '/v1/messages/send', { email: GMAIL, to: GMAIL, cc: '', bcc: '', subject: 'Poll check', body: 'Hello from the test' });
  assert.equal(sent.status, 200, await sent.text());
  const sentAt = Date.now();
  await waitFor(() => page.evaluate((n) => window.__tones > n, tones), { timeoutMs: 20_000, what: 'the new-mail tone' });
  assert.ok(Date.now() - sentAt <= 16_000, `noticed after ${Date.now() - sentAt} ms`);
  await waitFor(async () => (await countsOf(page, `${GMAIL}::INBOX`)).total === before.total + 1, { timeoutMs: 5_000, what: 'the inbox total to rise' });
  assert.equal((await countsOf(page, `${GMAIL}::INBOX`)).unread, before.unread + 1);
});

test('dragging the second account above the first keeps that order after a reload', async () => {
  const grip = root(KOREAN).locator('[data-drag-handle]').first();
  const target = await root(GMAIL).boundingBox();
  const from = await grip.boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 12; i++) await page.mouse.move(from.x + from.width / 2, from.y + (target.y - 10 - from.y) * (i / 12));
  await page.mouse.up();
  await waitFor(async () => (await rootOrder())[0] === `account-root-${KOREAN}`, { what: 'the dragged order' });
  // The list shows the new order while the drag goes on; it is saved when the drag has ended.
  const saved = () => page.evaluate(() => localStorage.getItem('sidebarAccountOrder'));
  await waitFor(async () => (await saved()) !== null, { timeoutMs: 2_000, what: 'the order to be saved' }).catch(() => {});
  assert.equal(await saved(), JSON.stringify([KOREAN, GMAIL]));
  await page.reload();
  await waitForFirstPage(page);
  await root(GMAIL).waitFor();
  assert.deepEqual(await rootOrder(), [`account-root-${KOREAN}`, `account-root-${GMAIL}`]);
});

test('after the settings page and back, the inbox poll runs again and the live dot says so', async () => {
  await page.getByRole('button', { name: /메뉴/ }).click();
  await page.getByRole('button', { name: '설정', exact: true }).click();
  await page.getByRole('button', { name: /메일로 돌아가기/ }).waitFor();
  const polled = page.waitForRequest((r) => r.url().includes('/v1/messages?') && r.url().includes('limit=1'), { timeout: 16_000 });
  await page.getByRole('button', { name: /메일로 돌아가기/ }).click();
  await polled;
  await page.getByRole('img', { name: '실시간 업데이트 활성' }).waitFor();
});

test('a collapsed sidebar keeps only the icons', async () => {
  await page.getByRole('button', { name: 'Collapse sidebar' }).click();
  await page.locator('[data-search-input]').waitFor({ state: 'detached' });
  assert.equal(await page.locator('[aria-label^="total "]').count(), 0);
  await new Promise((r) => setTimeout(r, 400)); // width transition
  await shot('collapsed');
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
  await page.locator('[data-search-input]').waitFor();
});

test('dark theme', async () => {
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { what: 'the dark theme' });
  await new Promise((r) => setTimeout(r, 500)); // colour transitions
  await shot('dark');
  await page.emulateMedia({ colorScheme: 'light' });
});

test('a narrow window shows the mobile headers and the overlay sidebar', async () => {
  await setWindowSize(page, 600);
  const header = page.getByRole('button', { name: 'Toggle menu' });
  await header.first().waitFor();
  assert.equal(await page.getByRole('complementary', { name: 'Mailboxes' }).isVisible(), false);
  await shot('narrow');
  await header.first().click();
  const sidebar = page.getByRole('complementary', { name: 'Mailboxes' });
  await sidebar.waitFor();
  assert.equal(await sidebar.isVisible(), true);
  await shot('narrow-sidebar');
  // Choosing a mailbox closes the overlay again.
  await mailbox(page, `${GMAIL}::INBOX`).click();
  await waitFor(async () => !(await sidebar.isVisible()), { what: 'the overlay to close' });
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { what: 'the dark theme' });
  await new Promise((r) => setTimeout(r, 500));
  await shot('narrow-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await setWindowSize(page, 1100);
});

test('sign-out from the menu returns to the sign-in page with one pavo_logout', async () => {
  // Every command leaves the page through the shell's binding; count the sign-outs there.
  const counting = await page.evaluate(() => {
    window.__logouts = 0;
    const post = window.__pavoShellPost;
    window.__pavoShellPost = (message) => {
      if (JSON.parse(message).cmd === 'pavo_logout') window.__logouts += 1;
      return post(message);
    };
    return window.__pavoShellPost !== post;
  });
  assert.equal(counting, true, 'the shell binding can be observed');
  await page.getByRole('button', { name: /메뉴/ }).click();
  await page.getByRole('button', { name: '로그아웃' }).click();
  await page.getByRole('button', { name: 'PAVO으로 로그인' }).waitFor({ timeout: 20_000 });
  assert.equal(await page.evaluate(() => window.__logouts), 1);
});
