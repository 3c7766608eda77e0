// The mail screen at its seams, in the real window against the sandbox daemon: leaving a search,
// sidebar counts after the user's own archive, a send the daemon refuses, and a daemon that is
// killed and started again by the shell with a fresh GUI session token. Screenshots of the error
// states (light and dark) go to build/e2e-screenshots/.
/* global document */
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { GMAIL, KOREAN, countsOf, holdDaemonPort, mailbox as mailboxIn, screenshot, signedInMail, waitForFirstPage } from './mail-fixture.mjs';

let mail;
let app;
let page;

const mailbox = (id) => mailboxIn(page, id);
const heading = () => page.locator('section[aria-label="Message list"] h2').first();
const rows = () => page.locator('section[aria-label="Message list"] [role="option"]');
const health = async () => {
  try {
    return await (await fetch(`http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}/health`)).json();
  } catch {
    return null;
  }
};

const shot = (name) => screenshot(page, `mail-seams-${name}`);

async function shotLightAndDark(name) {
  await shot(`${name}-light`);
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { what: 'the dark theme' });
  await new Promise((r) => setTimeout(r, 500)); // colour transitions
  await shot(`${name}-dark`);
  await page.emulateMedia({ colorScheme: 'light' });
  await waitFor(() => page.evaluate(() => !document.documentElement.classList.contains('dark')), { what: 'the light theme' });
}

/** Selects a mailbox and waits until its list has loaded. */
async function open(id) {
  await mailbox(id).click();
  await waitFor(async () => (await heading().textContent()) !== '불러오는 중...' && (await rows().count()) > 0, { timeoutMs: 20_000, what: `the list of ${id}` });
}

before(async () => {
  mail = await signedInMail();
  page = await mail.start();
  app = mail.app;
  await waitForFirstPage(page);
});

after(async () => {
  await mail?.stop();
});

test('a cleared search field confirmed with Enter, or another mailbox, ends the search', { timeout: 60_000 }, async () => {
  await open(`${GMAIL}::INBOX`);
  const full = await heading().textContent();
  const field = page.locator('[data-search-input]');
  await field.fill('Launch');
  await field.press('Enter');
  await waitFor(async () => (await heading().textContent()) !== full && (await heading().textContent()) !== '불러오는 중...', { what: 'the search results' });

  const listed = page.waitForRequest((r) => r.method() === 'GET' && r.url().includes('/v1/messages?') && r.url().includes('folder=INBOX') && !r.url().includes('limit=1&'));
  await field.click();
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  await listed;
  await waitFor(async () => (await heading().textContent()) === full, { what: `the full inbox again (${full})` });

  await field.fill('Launch');
  await field.press('Enter');
  await waitFor(async () => (await heading().textContent()) !== full && (await heading().textContent()) !== '불러오는 중...', { what: 'the search results again' });
  const other = page.waitForRequest((r) => r.method() === 'GET' && r.url().includes('folder=Notifications'));
  await mailbox(`${GMAIL}::Notifications`).click();
  await other;
  await waitFor(async () => /\/ 5000 대화$/.test((await heading().textContent()) ?? ''), { what: 'the full Notifications list' });
  assert.equal(await field.inputValue(), '');
});

test('archiving a message changes the inbox and archive counts in the sidebar within 2 s', { timeout: 60_000 }, async () => {
  await open(`${KOREAN}::INBOX`);
  const inboxBefore = await countsOf(page, `${KOREAN}::INBOX`);
  const archiveBefore = await countsOf(page, `${KOREAN}::전체보관함`);
  await rows().first().click();
  await page.locator('body').press('e');
  const archivedAt = Date.now();
  await waitFor(
    async () => (await countsOf(page, `${KOREAN}::INBOX`)).total === inboxBefore.total - 1 && (await countsOf(page, `${KOREAN}::전체보관함`)).total === archiveBefore.total + 1,
    { timeoutMs: 5_000, what: 'the inbox and archive counts to follow the archive' },
  );
  assert.ok(Date.now() - archivedAt <= 2_000, `counts changed after ${Date.now() - archivedAt} ms`);
});

test('a send the daemon refuses shows its words in the composer and keeps the typed body', { timeout: 60_000 }, async () => {
  await page.getByRole('button', { name: '편지쓰기' }).first().click();
  const dialog = page.getByRole('dialog', { name: '새 메시지' });
  await dialog.waitFor();
  await dialog.getByRole('combobox', { name: '받는 사람' }).fill('bob@');
  await dialog.getByRole('combobox', { name: '받는 사람' }).press('Tab');
  await dialog.getByRole('textbox', { name: '제목' }).fill('Lunch');
  const body = dialog.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.fill('Typed body that must stay');
  await dialog.getByRole('button', { name: '발송' }).click();
  const alert = dialog.getByRole('alert');
  await alert.waitFor({ timeout: 15_000 });
  assert.match(await alert.textContent(), /메일을 보내지 못했습니다/);
  assert.match(await alert.textContent(), /to: not an e-mail address: bob@/);
  assert.equal(await body.inputValue(), 'Typed body that must stay');
  await shotLightAndDark('send-failed');
  // Closing saves the draft (the daemon takes drafts as typed) and closes.
  await dialog.getByRole('button', { name: '닫기' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
});

test('a daemon killed and restarted by the shell: the list says it failed, then the inbox and a send work without a reload', { timeout: 150_000 }, async () => {
  await open(`${GMAIL}::INBOX`);
  const reloads = await page.evaluate(() => performance.getEntriesByType('navigation').length + performance.timeOrigin);
  const oldToken = (await readFile(mail.guiSession, 'utf8')).trim();
  const down = await holdDaemonPort(mail);

  // Chosen while the daemon is down: a worded failure with a retry, never an empty mailbox.
  await mailbox(`${KOREAN}::INBOX`).click();
  const failed = page.getByRole('alert').filter({ hasText: '메일을 불러오지 못했습니다' });
  await failed.waitFor({ timeout: 15_000 });
  assert.equal(await page.getByText('이 메일함에 메일이 없습니다').count(), 0);
  // The live indicator stops claiming a live connection at the next inbox poll.
  await page.getByRole('img', { name: '실시간 업데이트 비활성' }).waitFor({ timeout: 20_000 });
  await shotLightAndDark('list-failed');

  // The shell starts the daemon again (it writes a fresh token); the page renews its token itself.
  await down.release();
  await waitFor(async () => Number.isInteger((await health())?.pid) && (await health()).pid !== down.pid, { timeoutMs: 60_000, what: 'the shell to restart the daemon' });
  const restartedAt = Date.now();
  assert.notEqual((await readFile(mail.guiSession, 'utf8')).trim(), oldToken, 'the restarted daemon wrote a fresh token');
  await mailbox(`${GMAIL}::INBOX`).click();
  await waitFor(async () => (await rows().count()) > 0 && (await failed.count()) === 0, { timeoutMs: 5_000, what: 'the inbox messages again' });
  assert.ok(Date.now() - restartedAt <= 5_000, `inbox shown ${Date.now() - restartedAt} ms after the restart`);

  await page.getByRole('button', { name: '편지쓰기' }).first().click();
  const dialog = page.getByRole('dialog', { name: '새 메시지' });
  await dialog.getByRole('combobox', { name: '받는 사람' }).fill('friend@example.com');
  await dialog.getByRole('combobox', { name: '받는 사람' }).press('Tab');
  await dialog.getByRole('textbox', { name: '제목' }).fill('After the restart');
  await dialog.getByRole('textbox', { name: '메시지를 작성하세요...' }).fill('Still works');
  await dialog.getByRole('button', { name: '발송' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
  await page.getByRole('img', { name: '실시간 업데이트 활성' }).waitFor({ timeout: 20_000 });
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length + performance.timeOrigin), reloads, 'no reload');
});
