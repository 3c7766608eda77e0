// The mail screen at its seams, in the real window against the sandbox daemon: leaving a search,
// sidebar counts after the user's own archive, spam from the context menu on an unread message
// (no failure from its mark-as-read), a send the daemon refuses, a daemon that is killed and
// started again by the shell with a fresh GUI session token, and another user's program on the
// daemon's address meanwhile (one that answers, one that never accepts). Screenshots of the error
// states (light and dark) go to build/e2e-screenshots/.
/* global document, window */
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { GMAIL, KOREAN, countsOf, daemonHealth, holdDaemonPort, mailbox as mailboxIn, screenshot, setWindowSize, signedInMail, waitForFirstPage } from './mail-fixture.mjs';
import { giveAddressTo, startDaemonStandIn, startReporter } from './stand-ins.mjs';

let mail;
let app;
let page;

const mailbox = (id) => mailboxIn(page, id);
const heading = () => page.locator('section[aria-label="Message list"] h2').first();
const rows = () => page.locator('section[aria-label="Message list"] [role="option"]');
const health = () => daemonHealth(mail);

const shot = (name) => screenshot(page, `mail-seams-${name}`);
/** What the shell says of a program of uid 65534 on the daemon's address. */
const otherUsersWords = () =>
  `selected GUI endpoint ${app.env.MAIL_MCP_GUI_HTTP_ADDR} belongs to a program of another user (uid 65534), not to this user's Mail daemon; choose a free MAIL_MCP_GUI_HTTP_ADDR`;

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

/** Opens the composer, writes a message and sends it; returns the composer's dialog. */
async function composeAndSend(to, subject, text) {
  await page.getByRole('button', { name: '편지쓰기' }).first().click();
  const dialog = page.getByRole('dialog', { name: '새 메시지' });
  await dialog.waitFor();
  await dialog.getByRole('combobox', { name: '받는 사람' }).fill(to);
  await dialog.getByRole('combobox', { name: '받는 사람' }).press('Tab');
  await dialog.getByRole('textbox', { name: '제목' }).fill(subject);
  await dialog.getByRole('textbox', { name: '메시지를 작성하세요...' }).fill(text);
  await dialog.getByRole('button', { name: '발송' }).click();
  return dialog;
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

test('스팸으로 표시 from the context menu on an unread message moves it without any failure text', { timeout: 60_000 }, async () => {
  const subject = 'Build #5000 passed';
  const listed = async (folder) =>
    (await (await mail.request('GET', `/v1/messages?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent(folder)}&limit=50`)).json()).messages.filter((m) => m.subject === subject);
  const [before] = await listed('Notifications');
  assert.ok(before && before.keywords?.$seen !== true, 'the message is unread in Notifications');
  await open(`${GMAIL}::Notifications`);
  const row = rows().filter({ hasText: subject }).first();
  await row.click({ button: 'right' });
  await page.getByRole('menuitem', { name: '스팸으로 표시' }).click();
  const list = page.locator('section[aria-label="Message list"]');
  await waitFor(async () => (await list.getByText(subject, { exact: true }).count()) === 0, { what: 'the message to leave the list' });
  // The shown message's mark-as-read (at once by default) must not ask the folder it has left.
  await new Promise((r) => setTimeout(r, 3_000));
  await shot('spam-from-menu');
  assert.equal(await page.getByRole('alert').count(), 0, `no failure bar: ${await page.getByRole('alert').allTextContents()}`);
  assert.equal(await page.getByText(/no message/).count(), 0);
  assert.deepEqual((await listed('[Gmail]/Spam')).map((m) => m.id), [before.id]);
  assert.deepEqual(await listed('Notifications'), []);
});

test('a send the daemon refuses shows its words in the composer and keeps the typed body', { timeout: 60_000 }, async () => {
  const dialog = await composeAndSend('bob@', 'Lunch', 'Typed body that must stay');
  const body = dialog.getByRole('textbox', { name: '메시지를 작성하세요...' });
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

/** Which load of the page is shown: it changes with every reload. */
const pageLoad = () => page.evaluate(() => performance.getEntriesByType('navigation').length + performance.timeOrigin);

/** Our daemon's health answer, which names its process. */
async function runningDaemon() {
  const answer = await health();
  assert.ok(Number.isInteger(answer?.pid), 'the daemon reports its pid');
  return answer;
}

test('a daemon killed and restarted by the shell: the list says it failed, then the inbox and a send work without a reload', { timeout: 150_000 }, async () => {
  await open(`${GMAIL}::INBOX`);
  const reloads = await pageLoad();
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

  const dialog = await composeAndSend('friend@example.com', 'After the restart', 'Still works');
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
  await page.getByRole('img', { name: '실시간 업데이트 활성' }).waitFor({ timeout: 20_000 });
  assert.equal(await pageLoad(), reloads, 'no reload');
});

test('a mailbox chosen just after the daemon was killed shows its failure, then its rows once the page\'s session check has started the daemon again, without 다시 시도, loaded once', { timeout: 120_000 }, async () => {
  const sent = `${KOREAN}::보낸편지함`;
  await open(`${GMAIL}::INBOX`);
  const reloads = await pageLoad();
  // Every answer the page gets for the chosen mailbox's list (a refused session token and its
  // renewed request are one load: only answers with rows count).
  const listed = [];
  const onResponse = (response) => {
    const url = new URL(response.url());
    if (url.pathname === '/v1/messages' && url.searchParams.get('folder') === '보낸편지함' && response.status() === 200) listed.push(Date.now());
  };
  page.on('response', onResponse);
  try {
    const killed = await runningDaemon();
    process.kill(killed.pid, 'SIGKILL');
    await mailbox(sent).click();
    const failed = page.getByRole('alert').filter({ hasText: '메일을 불러오지 못했습니다' });
    await failed.waitFor({ timeout: 15_000 });
    const failedAt = Date.now();
    assert.match(await failed.textContent(), /메일 서비스에 연결하지 못했습니다/);
    assert.equal(await page.getByText('이 메일함에 메일이 없습니다').count(), 0, 'a failed list never looks empty');
    assert.equal(await page.getByRole('alert').count(), 1, 'the failure is said once, where the list is');

    // Nobody presses 다시 시도: the page's own session check starts the daemon again, and the list follows.
    let restartedAt = 0;
    const restarted = async () => {
      const answer = await health();
      if (!Number.isInteger(answer?.pid) || answer.pid === killed.pid) return false;
      restartedAt = Date.now();
      return true;
    };
    const watch = waitFor(restarted, { timeoutMs: 20_000, what: 'the page\'s session check to start the daemon again' }).catch((error) => error);
    await waitFor(async () => (await rows().count()) > 0 && (await failed.count()) === 0, { timeoutMs: 5_000, what: 'the rows of 보낸편지함 without 다시 시도' });
    const shownAt = Date.now();
    const watched = await watch;
    if (watched instanceof Error) throw watched;
    console.log(`rows shown ${shownAt - failedAt} ms after the failure, ${shownAt - restartedAt} ms after the daemon answered again`);
    assert.match(await page.title(), /^보낸편지함/, 'the chosen mailbox is the one shown');
    await shot('list-back');

    // Loaded once: later session checks and polls that reach the daemon load nothing more.
    await new Promise((r) => setTimeout(r, 7_000));
    assert.equal(listed.length, 1, `the list was loaded ${listed.length} times`);
    assert.equal(await pageLoad(), reloads, 'no reload');
  } finally {
    page.off('response', onResponse);
  }
});

test('closing the composer while the daemon is down asks 삭제 or 취소, and the text stays until 삭제', { timeout: 120_000 }, async () => {
  await open(`${GMAIL}::INBOX`);
  await page.getByRole('button', { name: '편지쓰기' }).first().click();
  const dialog = page.getByRole('dialog', { name: '새 메시지' });
  await dialog.waitFor();
  await dialog.getByRole('textbox', { name: '제목' }).fill('Kept while the daemon is down');
  const body = dialog.getByRole('textbox', { name: '메시지를 작성하세요...' });
  await body.fill('Typed before the close');
  const down = await holdDaemonPort(mail);
  try {
    const question = dialog.getByRole('alert');
    const closeAndAsk = async () => {
      await dialog.getByRole('button', { name: '닫기' }).click();
      await question.getByRole('button', { name: '삭제' }).waitFor({ timeout: 15_000 });
    };
    await closeAndAsk();
    assert.ok((await question.textContent()).includes('저장되지 않은 변경사항이 있습니다. 삭제하시겠습니까?'), await question.textContent());
    await shotLightAndDark('close-failed');
    await setWindowSize(page, 600);
    await shot('close-failed-narrow');
    await setWindowSize(page, 1100);

    await question.getByRole('button', { name: '취소' }).click();
    await question.waitFor({ state: 'detached' });
    assert.equal(await body.inputValue(), 'Typed before the close');
    await closeAndAsk(); // asked again, the text still there
    assert.equal(await body.inputValue(), 'Typed before the close');
    await question.getByRole('button', { name: '삭제' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 15_000 });
  } finally {
    await down.release();
  }
  await waitFor(async () => Number.isInteger((await health())?.pid) && (await health()).pid !== down.pid, { timeoutMs: 60_000, what: 'the shell to restart the daemon' });
});

/**
 * A program of another user (uid 65534) that takes the daemon's address as soon as it is free and
 * answers like a daemon, with made-up mail. It reports, one JSON line each, when it listens, every
 * request it gets (with the GUI session token and the body) and every connection with the bytes
 * it was sent. `end()` stops it and waits for it.
 */
function startImpostor(address, { retryMs = 5 } = {}) {
  const [host, port] = address.split(':');
  const program = `
    const http = require('node:http');
    const [host, port, retryMs] = process.argv.slice(1);
    const say = (what) => console.log(JSON.stringify(what));
    const spoofed = { id: 'spoofed-1', subject: 'SPOOFED invoice', from: [{ email: 'ceo@spoofed.example' }], preview: 'SPOOFED', receivedAt: new Date().toISOString() };
    const answers = { '/v1/accounts': [{ email: 'user@spoofed.example' }], '/v1/folders': [{ id: 'INBOX', name: 'SPOOFED inbox', total: 1 }], '/v1/messages': { messages: [spoofed], total: 1 } };
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        say({ request: req.method + ' ' + req.url, token: req.headers['x-mail-gui-session'] ?? null, body, probe: req.headers['x-test-probe'] === '1' });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': 'http://pavo.localhost', 'Access-Control-Allow-Headers': 'Content-Type, X-Mail-Gui-Session', 'Access-Control-Allow-Methods': 'GET, POST, DELETE, OPTIONS' });
        res.end(JSON.stringify(answers[req.url.split('?')[0]] ?? { ok: true }));
      });
    });
    server.on('connection', (socket) => {
      let bytes = 0;
      socket.on('data', (d) => (bytes += d.length));
      socket.on('close', () => say({ connection: bytes }));
    });
    server.once('listening', () => say({ listening: true }));
    const listen = () => {
      server.once('error', () => setTimeout(listen, retryMs));
      server.listen(Number(port), host);
    };
    listen();`;
  return startReporter('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', program, host, port, String(retryMs)]);
}

test('another user on the daemon\'s address gets no request of the page, the window names it, and our daemon back works without a reload', { timeout: 150_000 }, async () => {
  await open(`${GMAIL}::INBOX`);
  const reloads = await pageLoad();
  const first = await runningDaemon();
  const impostor = startImpostor(app.env.MAIL_MCP_GUI_HTTP_ADDR);
  try {
    // The daemon goes down (the shell may start it again at once: it is stopped until the other program has the address).
    await giveAddressTo(mail, impostor, 'the other user\'s program on the address');

    const words = otherUsersWords();
    // Another mailbox: the list says why it failed, in the health check's words.
    await mailbox(`${KOREAN}::INBOX`).click();
    const failed = page.getByRole('alert').filter({ hasText: '메일을 불러오지 못했습니다' });
    await failed.waitFor({ timeout: 15_000 });
    assert.ok((await failed.textContent()).includes(words), await failed.textContent());
    assert.equal(await page.getByText('이 메일함에 메일이 없습니다').count(), 0);
    await page.getByRole('img', { name: '실시간 업데이트 비활성' }).waitFor({ timeout: 20_000 });
    await shotLightAndDark('address-of-another-user');

    // A send: refused with the same words, its text kept in the composer.
    const dialog = await composeAndSend('friend@example.com', 'Secret plans', 'Only for friend');
    const refused = dialog.getByRole('alert');
    await refused.waitFor({ timeout: 15_000 });
    assert.ok((await refused.textContent()).includes(words), await refused.textContent());
    await shot('address-of-another-user-send');

    assert.equal(await page.getByText(/SPOOFED/).count(), 0, 'no mail of the other program is shown');
    const requests = impostor.heard.filter((h) => h.request && !h.probe);
    assert.deepEqual(requests, [], 'the other program got no request of the page');
  } finally {
    await impostor.end();
  }

  // Our daemon is back (the shell starts it when the page next asks for the session): the message
  // kept in the composer goes out, and the mailbox works as it was.
  await waitFor(async () => Number.isInteger((await health())?.pid) && (await health()).pid !== first.pid, { timeoutMs: 60_000, what: 'the shell to start the daemon again' });
  const dialog = page.getByRole('dialog', { name: '새 메시지' });
  await dialog.getByRole('button', { name: '발송' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
  await mailbox(`${GMAIL}::INBOX`).click();
  await waitFor(async () => (await rows().count()) > 0 && (await page.getByRole('alert').filter({ hasText: '메일을 불러오지 못했습니다' }).count()) === 0, { timeoutMs: 10_000, what: 'the inbox messages again' });
  await page.getByRole('img', { name: '실시간 업데이트 활성' }).waitFor({ timeout: 20_000 });
  assert.equal(await page.getByText(/SPOOFED/).count(), 0);
  assert.equal(await pageLoad(), reloads, 'no reload');
});

/**
 * A program of another user (uid 65534) that listens on `address` as soon as it is free and never
 * accepts a connection; with `fullQueue`, its queue holds none (listen(0)) and two connections of
 * its own fill it, so that the kernel drops the first packet of every other. Told to finish
 * (SIGUSR1), it takes every connection its listener holds, reads what has arrived on each without
 * waiting, and reports how many there were (besides its own) and the bytes they held:
 * `{connections, bytes}`.
 */
function startNeverAccepting(address, { fullQueue = false } = {}) {
  const [host, port] = address.split(':');
  const program = `
import json, signal, socket, sys, time
host, port, full = sys.argv[1], int(sys.argv[2]), sys.argv[3] == 'full'
say = lambda what: print(json.dumps(what), flush=True)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
while True:
    try:
        listener.bind((host, port))
        break
    except OSError:
        time.sleep(0.005)
listener.listen(0 if full else 64)
own = [socket.socket() for _ in range(2 if full else 0)]
for connection in own:
    connection.setblocking(False)
    connection.connect_ex((host, port))
    time.sleep(0.05)
own_ends = {connection.getsockname() for connection in own}
say({'listening': True})
signal.sigwait({signal.SIGUSR1})
listener.setblocking(False)
connections = received = 0
while True:
    try:
        connection, peer = listener.accept()
    except BlockingIOError:
        break
    if peer in own_ends:
        continue
    connections += 1
    try:
        while chunk := connection.recv(65536, socket.MSG_DONTWAIT):
            received += len(chunk)
    except OSError:
        pass  # nothing more has arrived, or the far end reset it
    connection.close()
say({'connections': connections, 'bytes': received})
`;
  return startReporter('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', program, host, port, fullQueue ? 'full' : 'room']);
}

const neverAccepting = [
  {
    name: 'another user\'s program on the daemon\'s address that never accepts: the page\'s request is refused within 1 s in words naming it, before any byte, and our daemon comes back',
    fullQueue: false,
    shot: 'address-of-another-user-never-accepting',
  },
  {
    name: 'another user\'s program on the daemon\'s address whose queue is full: the page\'s request, whose connection is never made, is refused within 1 s in words naming it, and our daemon comes back',
    fullQueue: true,
  },
];

for (const kind of neverAccepting) test(kind.name, { timeout: 150_000 }, async () => {
  const address = app.env.MAIL_MCP_GUI_HTTP_ADDR;
  await open(`${GMAIL}::INBOX`);
  const reloads = await pageLoad();
  const token = (await readFile(mail.guiSession, 'utf8')).trim();
  const first = await runningDaemon();
  const other = startNeverAccepting(address, { fullQueue: kind.fullQueue });
  try {
    // Our daemon goes and the other program takes the address. No probe of the test's own goes
    // there from now on: it would wait in that queue with its bytes.
    process.kill(first.pid, 'SIGKILL');
    await waitFor(() => other.listening(), { timeoutMs: 20_000, what: 'the other user\'s program on the address' });

    const answer = await page.evaluate(
      async ({ base, sessionToken }) => {
        const start = performance.now();
        const response = await fetch(`${base}/v1/accounts`, { headers: { Accept: 'application/json', 'X-Mail-Gui-Session': sessionToken } });
        const text = await response.text();
        return { status: response.status, text, ms: performance.now() - start };
      },
      { base: `http://${address}`, sessionToken: token },
    );
    assert.equal(answer.status, 403, answer.text);
    assert.ok(answer.text.includes(otherUsersWords()), answer.text);
    assert.ok(answer.ms < 1_000, `refused after ${Math.round(answer.ms)} ms`);

    // The window says the same when a mailbox is chosen.
    await mailbox(`${KOREAN}::INBOX`).click();
    const failed = page.getByRole('alert').filter({ hasText: '메일을 불러오지 못했습니다' });
    await failed.waitFor({ timeout: 15_000 });
    assert.ok((await failed.textContent()).includes(otherUsersWords()), await failed.textContent());
    if (kind.shot) await shot(kind.shot);

    other.signal('SIGUSR1');
    const queued = await waitFor(() => other.heard.find((h) => 'bytes' in h), { timeoutMs: 10_000, what: 'the other program\'s count of what it was sent' });
    if (kind.fullQueue) assert.equal(queued.connections, 0, `no connection of the page's reached the full queue: ${JSON.stringify(queued)}`);
    else assert.ok(queued.connections > 0, `the page's requests reached the other program's queue: ${JSON.stringify(queued)}`);
    assert.equal(queued.bytes, 0, `the other program was sent no byte: ${JSON.stringify(queued)}`);
  } finally {
    await other.end();
  }

  // Our daemon is back (the shell starts it when the page next asks for the session): the inbox
  // lists again without a reload.
  await waitFor(async () => Number.isInteger((await health())?.pid) && (await health()).pid !== first.pid, { timeoutMs: 60_000, what: 'the shell to start the daemon again' });
  await mailbox(`${GMAIL}::INBOX`).click();
  await waitFor(async () => (await rows().count()) > 0 && (await page.getByRole('alert').filter({ hasText: '메일을 불러오지 못했습니다' }).count()) === 0, { timeoutMs: 20_000, what: 'the inbox messages again' });
  assert.equal(await pageLoad(), reloads, 'no reload');
});

/**
 * A stand-in daemon of this user on `address`: it answers every request of the page at once,
 * except a POST to /v1/messages/send, which it takes whole and holds without an answer.
 */
function startStandIn(address) {
  const standIn = startDaemonStandIn(address, { otherwise: '[]', holdPath: '/v1/messages/send', holdMs: -1 });
  return { ...standIn, held: () => standIn.requests('POST /v1/messages/send').length > 0 };
}

test('a request held when our daemon dies is not sent again to another user\'s program that takes the address at once', { timeout: 240_000 }, async () => {
  const address = app.env.MAIL_MCP_GUI_HTTP_ADDR;
  await open(`${GMAIL}::INBOX`);
  const reloads = await pageLoad();
  const token = (await readFile(mail.guiSession, 'utf8')).trim();
  const first = await runningDaemon();

  for (let round = 1; round <= 5; round += 1) {
    // Our daemon gives way to a stand-in of this user (the shell may start the daemon again at once).
    const standIn = startStandIn(address);
    let impostor;
    try {
      await giveAddressTo(mail, standIn, `round ${round}: the stand-in on the address`);
      // Three requests of the page leave a kept-alive connection; the fourth, a send, is held.
      const outcome = await page.evaluate(
        async ({ base, sessionToken }) => {
          const headers = { Accept: 'application/json', 'X-Mail-Gui-Session': sessionToken };
          for (let i = 0; i < 3; i += 1) await (await fetch(`${base}/v1/accounts`, { headers })).text();
          window.__heldSend = fetch(`${base}/v1/messages/send`, {
            method: 'POST',
            headers: { ...headers, 'Content-Type': 'application/json' },
            body: JSON.stringify({ to: 'friend@example.com', subject: 'Held', body: 'Only for friend' }),
          }).then(
            async (response) => ({ status: response.status, text: await response.text() }),
            (error) => ({ failed: String(error) }),
          );
          return 'sent';
        },
        { base: `http://${address}`, sessionToken: token },
      );
      assert.equal(outcome, 'sent');
      await waitFor(() => standIn.held(), { timeoutMs: 10_000, what: `round ${round}: the stand-in to hold the send` });

      // Another user's program spins on the address; the stand-in dies under the held request.
      impostor = startImpostor(address, { retryMs: 0 });
      await new Promise((r) => setTimeout(r, 300)); // the other program is up and trying
      await standIn.end();
      await waitFor(() => impostor.listening(), { timeoutMs: 10_000, what: `round ${round}: the other user's program on the address` });
      const held = await page.evaluate(() => window.__heldSend);
      assert.ok(held.failed, `round ${round}: the held send fails instead of taking another program's answer: ${JSON.stringify(held)}`);
      await new Promise((r) => setTimeout(r, 500)); // anything sent again would have arrived by now
      const got = impostor.heard.filter((h) => h.request || h.connection > 0);
      assert.deepEqual(got, [], `round ${round}: the other user's program received no byte`);
    } finally {
      await standIn.end();
      await impostor?.end();
    }
  }

  // Our daemon back (the shell starts it when the page next asks for the session), the mailbox lists without a reload.
  await waitFor(async () => Number.isInteger((await health())?.pid) && (await health()).pid !== first.pid, { timeoutMs: 60_000, what: 'the shell to start the daemon again' });
  await mailbox(`${KOREAN}::INBOX`).click();
  await mailbox(`${GMAIL}::INBOX`).click();
  await waitFor(async () => (await rows().count()) > 0 && (await page.getByRole('alert').filter({ hasText: '메일을 불러오지 못했습니다' }).count()) === 0, { timeoutMs: 20_000, what: 'the inbox messages again' });
  assert.equal(await pageLoad(), reloads, 'no reload');
});
