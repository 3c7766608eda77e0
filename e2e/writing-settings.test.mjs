// Writing mail, the settings page, AI-edit following and the download notice in the real window
// against the sandbox daemon: send to the owner's own second account, a reply saved as a draft
// and found again, theme and font size kept across a restart, settings export and import, an
// IMAP account connected and removed, an AI agent's archive followed, and the download notice
// reaching the opener. Screenshots (light, dark, narrow) go to build/e2e-screenshots/.
/* global window, document, getComputedStyle */
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { findRow } from './reading-fixture.mjs';
import { GMAIL, KOREAN, SHOTS, mailbox as mailboxIn, screenshot, setWindowSize, signedInMail } from './mail-fixture.mjs';
import { captureScreen, crop, decodePng, difference, savePng } from './x11-screen.mjs';

let mail;
let sandbox;
let app;
let page;

/** Stand-ins for the desktop's opener and for gdbus: each notes its arguments, one line per call. */
async function recordingOpeners(root) {
  const bin = path.join(root, 'openers');
  await mkdir(bin, { recursive: true });
  const opener = path.join(bin, 'opener');
  const gdbus = path.join(bin, 'gdbus');
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${bin}/opened.log'\n`);
  await writeFile(gdbus, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${bin}/gdbus.log'\n`);
  await chmod(opener, 0o755);
  await chmod(gdbus, 0o755);
  return { opener, gdbus, log: (name) => readFile(path.join(bin, name), 'utf8').catch(() => '') };
}

let openers;

async function start(extra = {}) {
  page = await mail.start({ ...extra, PAVO_OPENER: openers.opener, PAVO_GDBUS: openers.gdbus });
  app = mail.app;
  await page.evaluate(() => performance.setResourceTimingBufferSize(100_000));
  await page.getByRole('button', { name: '편지쓰기' }).waitFor({ timeout: 30_000 });
}

/** A request to the daemon as the page makes it (token from the gui session file). */
const daemon = async (method, route, body) => (await mail.request(method, route, body)).json();

const messagesIn = async (account, folder) =>
  (await daemon('GET', `/v1/messages?email=${encodeURIComponent(account)}&folder=${encodeURIComponent(folder)}&limit=500`)).messages;

async function shot(name) {
  await page.waitForTimeout(400); // let colour transitions end
  await screenshot(page, `writing-settings-${name}`);
}

const mailbox = (id) => mailboxIn(page, id);

async function openSettings() {
  await page.getByRole('button', { name: '메뉴' }).click();
  await page.getByRole('button', { name: '설정' }).click();
  await page.getByRole('heading', { name: '설정', exact: true }).waitFor();
}

async function backToMail() {
  await page.getByRole('button', { name: '메일로 돌아가기' }).click();
  await page.getByRole('button', { name: '편지쓰기' }).waitFor();
}

before(async () => {
  mail = await signedInMail();
  sandbox = mail.sandbox;
  openers = await recordingOpeners(sandbox.root);
  await start();
});

after(async () => {
  await mail?.stop();
});

// "저장됨" and the save time in the browser's own format ("오후 02:05" in Korean, "02:05 PM" in English).
const SAVED_AT = /^저장됨 ((오전|오후) \d\d:\d\d|\d\d:\d\d( [AP]M)?)$/;

test('a message composed to the own second account arrives there, and no draft remains', async () => {
  const subject = `To myself ${Date.now()}`;
  await page.getByRole('button', { name: '편지쓰기' }).click();
  const composer = page.getByRole('dialog', { name: '새 메시지' });
  await composer.waitFor();
  await composer.getByRole('combobox', { name: '받는 사람' }).fill(KOREAN);
  await composer.getByRole('combobox', { name: '받는 사람' }).press('Enter');
  await composer.getByRole('textbox', { name: '제목' }).fill(subject);
  await composer.getByRole('textbox', { name: '메시지를 작성하세요...' }).fill('안녕하세요, 두 번째 계정으로 보냅니다.');
  await shot('composer-light');
  // Let one autosave create a draft first: the send must not leave it behind.
  await composer.getByText(SAVED_AT).waitFor({ timeout: 15_000 });
  await composer.getByRole('button', { name: '발송' }).click();
  await composer.waitFor({ state: 'detached' });
  await waitFor(async () => (await messagesIn(KOREAN, 'INBOX')).some((m) => m.subject === subject), { what: 'the message in the second inbox' });
  const drafts = [...(await messagesIn(GMAIL, '[Gmail]/Drafts')), ...(await messagesIn(KOREAN, '임시보관함'))];
  assert.deepEqual(drafts.filter((m) => m.subject === subject), []);
});

test('a reply is saved while typing, closed, and found again in the drafts folder', async () => {
  await mailbox(`${GMAIL}::INBOX`).click();
  await page.getByText('Links for the reading group', { exact: true }).first().click();
  await page.getByRole('button', { name: '답장', exact: true }).first().click();
  const composer = page.getByRole('dialog', { name: '답장' });
  const body = composer.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.waitFor();
  assert.match(await body.inputValue(), /^\n\n---\nOn .+, Dana Choi wrote:\n\n> Hello!\n> \n> Here are the links for next week:\n/);
  await body.focus();
  await page.keyboard.press('Control+Home');
  const typed = `I will check it today ${Date.now()}`;
  await page.keyboard.type(typed);
  await composer.getByText(SAVED_AT).waitFor({ timeout: 15_000 });
  assert.equal((await body.inputValue()).startsWith(typed), true, 'the typed text is still there after the save');
  await shot('composer-reply');
  await composer.getByRole('button', { name: '닫기' }).click();
  await composer.waitFor({ state: 'detached' });
  await mailbox(`${GMAIL}::[Gmail]/Drafts`).click();
  await page.getByText('Re: Links for the reading group').first().click();
  // The viewer shows bodies in their own isolated frame.
  await waitFor(async () => {
    for (const frame of page.frames()) if ((await frame.getByText(typed).count()) > 0) return true;
    return false;
  }, { what: 'the typed text in the opened draft' });
  const saved = (await messagesIn(GMAIL, '[Gmail]/Drafts')).filter((m) => m.subject === 'Re: Links for the reading group');
  assert.equal(saved.length, 1, 'one draft for the composition');
});

test('a new composer left open after one typed line saves its draft once, although each save gets a new id', async () => {
  const saves = [];
  const noteSave = (message) => {
    if (message.text().startsWith('[EmailStore] Draft saved:')) saves.push(message.text());
  };
  page.on('console', noteSave);
  try {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('c');
    const composer = page.getByRole('dialog', { name: '새 메시지' });
    const body = composer.getByRole('textbox', { name: '메시지를 작성하세요...' });
    await body.click();
    await page.keyboard.type(`A line to keep ${Date.now()}`);
    await page.waitForTimeout(27_000);
    assert.equal(saves.length, 1, `saves while the composer stayed open: ${saves.join(', ')}`);
    // Discarding deletes the saved draft: the drafts folder is as it was.
    await composer.getByRole('button', { name: '삭제' }).click();
    await composer.waitFor({ state: 'detached' });
  } finally {
    page.off('console', noteSave);
  }
});

test("the attach button's hint shows next to it after a click and goes when the pointer leaves; the browser draws none of its own", async () => {
  await page.getByRole('button', { name: '편지쓰기' }).click();
  const composer = page.getByRole('dialog', { name: '새 메시지' });
  await composer.waitFor();
  const attach = composer.getByRole('button', { name: '파일 첨부' });
  assert.equal(await attach.isDisabled(), true);
  const button = await attach.boundingBox();
  // Pointer events given to the page: the system pointer stays where it was, over the composer.
  await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
  const hint = composer.getByRole('tooltip');
  await hint.waitFor({ timeout: 5_000 });
  assert.equal(await hint.textContent(), '파일 첨부');
  const box = await hint.boundingBox();
  const gapX = Math.max(0, box.x - (button.x + button.width), button.x - (box.x + box.width));
  const gapY = Math.max(0, box.y - (button.y + button.height), button.y - (box.y + box.height));
  assert.ok(gapX <= 8 && gapY <= 8, `the hint ${JSON.stringify(box)} is not next to the button ${JSON.stringify(button)}`);
  // The browser shows a hint of its own a moment after the pointer rests; none may cover the window.
  await page.waitForTimeout(1_500);
  const [x, y, width, height] = await page.evaluate(() => [window.screenX, window.screenY, window.innerWidth, window.innerHeight]);
  const seen = crop(captureScreen(), { x, y, width, height });
  await mkdir(SHOTS, { recursive: true });
  await savePng(path.join(SHOTS, 'writing-settings-attach-hint.png'), seen);
  const covered = difference(seen, decodePng(await page.screenshot()));
  assert.ok(covered.count < 400, `something the page did not draw covers the window: ${covered.count} pixels in ${JSON.stringify(covered.box)}`);

  const body = await composer.getByRole('textbox', { name: '메시지를 작성하세요...' }).boundingBox();
  await page.mouse.move(body.x + body.width / 2, body.y + body.height / 2);
  await hint.waitFor({ state: 'detached', timeout: 5_000 });
  await composer.getByRole('button', { name: '닫기' }).click();
  await composer.waitFor({ state: 'detached' });
});

test('an AI agent archiving two messages switches the view to the archive with a notice', async () => {
  await mailbox(`${GMAIL}::INBOX`).click();
  await page.getByRole('button', { name: '편지쓰기' }).waitFor();
  // The follower must have read the feed once: edits from before that are never shown.
  await waitFor(() => page.evaluate(() => performance.getEntriesByType('resource').some((e) => e.name.includes('/v1/ai-follow'))), { what: 'a feed poll' });
  const inbox = await messagesIn(GMAIL, 'INBOX');
  const ids = inbox.slice(-2).map((m) => m.id);
  const subjects = inbox.slice(-2).map((m) => m.subject);
  await daemon('POST', '/v1/ai-follow/edits', { action: 'archive', email: GMAIL, folder: 'INBOX', ids });
  const notice = page.getByTestId('ai-mail-follow-notice');
  await notice.waitFor({ timeout: 15_000 });
  assert.equal(await notice.getByText('AI가 메일 2통을 보관함으로 옮겼습니다').count(), 1);
  await waitFor(async () => (await page.title()).startsWith('전체보관함'), { what: 'the archive selected' });
  // The archive is Gmail's All Mail, which lists all mail newest first: the two may be further down.
  for (const subject of subjects) {
    const row = await findRow(page, subject);
    await row.scrollIntoViewIfNeeded();
    await row.waitFor();
  }
  await shot('ai-notice');
});

test('a downloaded attachment can be opened and shown in its folder; a path outside Downloads is refused', async () => {
  await mailbox(`${GMAIL}::INBOX`).click();
  const withFile = (await messagesIn(GMAIL, 'INBOX')).find((m) => m.has_attachment);
  assert.ok(withFile, 'a seeded message with an attachment');
  const name = withFile.attachments[0].filename;
  await page.getByText(withFile.subject, { exact: true }).first().click();
  await page.getByText(name).first().click();
  const notice = page.getByTestId('attachment-download-notice');
  await notice.waitFor();
  const saved = path.join(sandbox.downloads, name);
  assert.equal(await notice.getByText(`다운로드 폴더에 저장했습니다: ${saved}`).count(), 1);
  assert.ok(existsSync(saved));
  await shot('download-notice');
  await notice.getByTestId('attachment-open-file').click();
  await notice.waitFor({ state: 'detached' });
  await waitFor(async () => (await openers.log('opened.log')).includes(saved), { what: 'the opener to open the file' });

  await page.evaluate((p) => window.dispatchEvent(new CustomEvent('pavo-mail:attachment', { detail: { ok: true, filename: 'x.pdf', path: p } })), saved);
  await notice.getByTestId('attachment-reveal').click();
  await notice.waitFor({ state: 'detached' });
  await waitFor(async () => (await openers.log('gdbus.log')).includes('ShowItems'), { what: 'the file manager to be asked' });

  await page.evaluate(() => window.dispatchEvent(new CustomEvent('pavo-mail:attachment', { detail: { ok: true, filename: 'hostname', path: '/etc/hostname' } })));
  await notice.getByTestId('attachment-open-file').click();
  await notice.getByText('hostname 저장에 실패했습니다: Not allowed to open path /etc/hostname: it is outside the allowed folders').waitFor();
  assert.equal(await notice.getByTestId('attachment-open-file').count(), 0);
  assert.equal((await openers.log('opened.log')).includes('/etc/hostname'), false);
});

test('settings: every tab, export then import, an IMAP account connected and removed', async () => {
  for (const id of ['ai-mail-follow-notice', 'attachment-download-notice']) {
    const notice = page.getByTestId(id);
    if (await notice.isVisible()) await notice.getByRole('button', { name: '닫기' }).click();
  }
  await openSettings();
  await shot('settings-appearance');
  for (const [tab, name] of [['이메일 동작', 'email'], ['계정', 'account'], ['고급 설정', 'advanced']]) {
    await page.getByRole('button', { name: tab, exact: true }).click();
    await shot(`settings-${name}`);
  }

  const downloaded = page.waitForEvent('download');
  await page.getByRole('button', { name: '내보내기' }).click();
  const download = await downloaded;
  const today = new Date().toISOString().slice(0, 10);
  assert.equal(download.suggestedFilename(), `webmail-settings-${today}.json`);
  const file = path.join(sandbox.root, download.suggestedFilename());
  await download.saveAs(file);
  const exported = JSON.parse(await readFile(file, 'utf8'));
  assert.equal(exported.emailsPerPage, 50);

  await page.getByRole('button', { name: '이메일 동작', exact: true }).click();
  await page.getByRole('combobox', { name: '페이지당 이메일 수' }).selectOption('25');
  await page.getByRole('button', { name: '고급 설정', exact: true }).click();
  const alerted = new Promise((resolve) => page.once('dialog', (d) => d.accept().then(() => resolve(d.message()))));
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: '가져오기' }).click();
  await (await chooser).setFiles(file);
  assert.equal(await alerted, '설정을 성공적으로 가져왔습니다');
  await page.getByRole('button', { name: '이메일 동작', exact: true }).click();
  assert.equal(await page.getByRole('combobox', { name: '페이지당 이메일 수' }).inputValue(), '50');

  await page.getByRole('button', { name: '계정', exact: true }).click();
  await page.getByRole('button', { name: /카카오 IMAP/ }).click();
  const form = page.getByRole('form', { name: 'IMAP 연결' });
  await form.getByLabel('Email Address').fill('tester@kakao.com');
  await form.getByLabel('App Password').fill('app-password-16');
  await shot('settings-imap-form');
  await form.getByRole('button', { name: 'Connect' }).click();
  await form.waitFor({ state: 'detached' });
  const row = page.getByRole('listitem').filter({ hasText: 'tester@kakao.com' });
  await row.waitFor();
  const accounts = await daemon('GET', '/v1/accounts');
  assert.ok(accounts.some((a) => a.email === 'tester@kakao.com'));
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'tester@kakao.com 연결 해제' }).click();
  await row.waitFor({ state: 'detached' });
  assert.equal((await daemon('GET', '/v1/accounts')).some((a) => a.email === 'tester@kakao.com'), false);
  await backToMail();
});

test('dark theme and large font apply at once and are kept after a restart', async () => {
  await openSettings();
  await page.getByRole('button', { name: '다크' }).click();
  await page.getByRole('button', { name: '크게' }).click();
  const look = () =>
    page.evaluate(() => ({
      dark: document.documentElement.classList.contains('dark'),
      font: getComputedStyle(document.body).fontSize,
      // Texts sized in rem (most of the views) follow the root's size.
      rem: getComputedStyle(document.documentElement).fontSize,
    }));
  assert.deepEqual(await look(), { dark: true, font: '18px', rem: '18px' });
  await shot('settings-dark');
  await page.getByRole('button', { name: '계정', exact: true }).click();
  await shot('settings-account-dark');
  await setWindowSize(page, 600, 760);
  await shot('settings-narrow-dark');

  // The browser profile belongs to the mail database and GUI address, as for a user whose
  // address never changes: start again on the same one (the daemon there keeps running).
  const address = app.env.MAIL_MCP_GUI_HTTP_ADDR;
  await app.close();
  await start({ MAIL_MCP_GUI_HTTP_ADDR: address });
  assert.deepEqual(await look(), { dark: true, font: '18px', rem: '18px' });
  await page.getByRole('button', { name: '편지쓰기' }).click();
  await shot('composer-dark');
  await page.getByRole('dialog', { name: '새 메시지' }).getByRole('button', { name: '닫기' }).click();
  await setWindowSize(page, 600, 760);
  await page.getByRole('button', { name: 'Compose', exact: true }).click();
  await shot('composer-narrow-dark');
  await page.getByRole('dialog', { name: '새 메시지' }).getByRole('button', { name: '닫기' }).click();
});
