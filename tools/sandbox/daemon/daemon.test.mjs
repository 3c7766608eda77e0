// @vitest-environment node
// The sandbox daemon's contract with the shell: paths derived like the shell's, the gui session
// file before the health answer, the token and owner gates of /v1/, CORS and the per-owner store.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';

import { resolveConfig } from './paths.mjs';

const EMAIL = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../email');
const cleanups = [];
// Only a guard against a daemon that never answers or never ends.
const START_LIMIT_MS = 30_000;
// A daemon ended with SIGTERM first writes its journal into the database.
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
}, START_LIMIT_MS);

function tempDir() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'pavo-daemon-')));
  cleanups.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts `email daemon`; resolves once /health answers, with the daemon's first health body.
async function startDaemon(env) {
  const child = spawn(EMAIL, ['daemon'], { env: { PATH: process.env.PATH, MAIL_SANDBOX_SEED: '0', ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  cleanups.push(async () => {
    if (child.exitCode === null) child.kill('SIGTERM');
    await exited;
  });
  const base = `http://${env.MAIL_MCP_GUI_HTTP_ADDR}`;
  // Only a guard against a daemon that never answers: a start takes well under a second, but
  // many times that on a machine busy with every other suite.
  for (const giveUp = Date.now() + START_LIMIT_MS; Date.now() < giveUp; ) {
    if (child.exitCode !== null) throw new Error(`daemon exited ${child.exitCode}: ${stderr}`);
    try {
      const res = await fetch(`${base}/health`);
      return { child, base, exited, health: await res.json(), stderr: () => stderr };
    } catch {
      await new Promise((r) => setTimeout(r, 30));
    }
  }
  throw new Error('daemon did not answer');
}

describe('paths', () => {
  it('derives the gui session file like the shell', () => {
    const home = tempDir();
    const byDefault = resolveConfig({ HOME: home });
    expect(byDefault.dbPath).toBe(path.join(home, '.mail-mcp/local.db'));
    expect(byDefault.sessionFile).toBe(path.join(home, '.mail-mcp/gui-session'));
    expect(byDefault.ownerFile).toBe(path.join(home, '.mail-mcp/gui-session.owner'));

    const cases = [
      [{ MAIL_MCP_GUI_HTTP_ADDR: '[::1]:9900' }, 'local.db.gui-__1-9900.session'],
      [{ MAIL_MCP_GUI_HTTP_ADDR: '127.0.0.1:9900' }, 'local.db.gui-127.0.0.1-9900.session'],
      [{ MAIL_MCP_DB_PATH: path.join(home, '.mail-mcp/local.db') }, 'gui-session'],
    ];
    for (const [env, name] of cases) {
      expect(resolveConfig({ HOME: home, ...env }).sessionFile).toBe(path.join(home, '.mail-mcp', name));
    }
    expect(resolveConfig({ HOME: home, MAIL_MCP_GUI_SESSION_PATH: '/x/y/s' }).ownerFile).toBe('/x/y/s.owner');
  });

  it('refuses what the shell refuses', () => {
    const home = tempDir();
    const messages = [
      [{ MAIL_MCP_GUI_HTTP_ADDR: '::1:9854' }, 'MAIL_MCP_GUI_HTTP_ADDR must be a loopback IP:port'],
      [{ MAIL_MCP_GUI_HTTP_ADDR: '' }, 'MAIL_MCP_GUI_HTTP_ADDR must be a loopback IP:port'],
      [{ MAIL_MCP_GUI_HTTP_ADDR: '10.0.0.1:9854' }, 'MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port'],
      [{ MAIL_MCP_GUI_HTTP_ADDR: '127.0.0.1:0' }, 'MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port'],
      [{ MAIL_MCP_GUI_SESSION_PATH: 'relative' }, 'MAIL_MCP_GUI_SESSION_PATH must be an absolute file path'],
      [{ MAIL_MCP_GUI_SESSION_PATH: home }, 'MAIL_MCP_GUI_SESSION_PATH must be an absolute file path'],
      [{ MAIL_MCP_DB_PATH: '/' }, 'MAIL_MCP_DB_PATH must name a file'],
    ];
    for (const [env, message] of messages) expect(() => resolveConfig({ HOME: home, ...env })).toThrow(message);
  });
});

describe('email daemon', () => {
  it('writes a private token before its health answer and names the canonical database', async () => {
    const dir = tempDir();
    fs.mkdirSync(path.join(dir, 'real'));
    fs.symlinkSync(path.join(dir, 'real'), path.join(dir, 'link'));
    const addr = `127.0.0.1:${await freePort()}`;
    const { health } = await startDaemon({ HOME: dir, MAIL_MCP_GUI_HTTP_ADDR: addr, MAIL_MCP_DB_PATH: path.join(dir, 'link/mail.db') });
    expect(health).toMatchObject({ ok: true, service: 'email', gui: true, ownerIsolation: true, databasePath: path.join(dir, 'real/mail.db') });
    const sessionFile = path.join(dir, 'real', `mail.db.gui-127.0.0.1-${addr.split(':')[1]}.session`);
    expect(fs.readFileSync(sessionFile, 'utf8').trim()).toMatch(/^[A-Za-z0-9_-]{20,}$/);
    expect(fs.statSync(sessionFile).mode & 0o777).toBe(0o600);
  });

  it('answers /v1/ only with the token and a bound owner, keeping data per owner', async () => {
    const dir = tempDir();
    const sessionFile = path.join(dir, 'gui-session');
    const env = { HOME: dir, MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${await freePort()}`, MAIL_MCP_DB_PATH: path.join(dir, 'mail.db'), MAIL_MCP_GUI_SESSION_PATH: sessionFile };
    const { base } = await startDaemon(env);
    const token = fs.readFileSync(sessionFile, 'utf8').trim();
    const call = (method = 'GET', headers = { 'X-Mail-Gui-Session': token }, body) =>
      fetch(`${base}/v1/accounts`, { method, headers: { 'Content-Type': 'application/json', ...headers }, body: body && JSON.stringify(body) });

    expect((await call('GET', {})).status).toBe(401);
    expect((await call('GET', { 'X-Mail-Gui-Session': `${token}x` })).status).toBe(401);
    expect((await call()).status).toBe(403);

    fs.writeFileSync(`${sessionFile}.owner`, 'owner-a\n');
    const listed = await call();
    expect(listed.status).toBe(200);
    expect(listed.headers.get('access-control-allow-origin')).toBe('http://pavo.localhost');
    expect(await listed.json()).toEqual([]);
    expect((await call('POST', undefined, { email: 'a@example.com', password: 'pw' })).status).toBe(200);
    expect((await (await call()).json()).map((a) => a.email)).toEqual(['a@example.com']);

    fs.writeFileSync(`${sessionFile}.owner`, 'owner-b\n');
    expect(await (await call()).json()).toEqual([]);
    const stored = JSON.parse(fs.readFileSync(path.join(dir, 'mail.db'), 'utf8'));
    expect(stored.owners['owner-a'].accounts.map((a) => a.email)).toEqual(['a@example.com']);

    const preflight = await fetch(`${base}/v1/accounts`, {
      method: 'OPTIONS',
      headers: { Origin: 'http://pavo.localhost', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'x-mail-gui-session,content-type' },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get('access-control-allow-headers')).toMatch(/X-Mail-Gui-Session/);
    expect(preflight.headers.get('access-control-expose-headers')).toBe('X-Mail-Sync-Message');
  });

  it('answers /health before it reads the database, and requests then hear why it cannot be read', async () => {
    const dir = tempDir();
    const sessionFile = path.join(dir, 'gui-session');
    const dbPath = path.join(dir, 'mail.db');
    fs.writeFileSync(dbPath, '{"version": 1, "owners": {');
    fs.writeFileSync(`${sessionFile}.owner`, 'owner-a\n');
    const env = { HOME: dir, MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${await freePort()}`, MAIL_MCP_DB_PATH: dbPath, MAIL_MCP_GUI_SESSION_PATH: sessionFile };
    const { base, health, stderr } = await startDaemon(env);
    expect(health.ok).toBe(true);
    const token = fs.readFileSync(sessionFile, 'utf8').trim();
    const listed = await fetch(`${base}/v1/accounts`, { headers: { 'X-Mail-Gui-Session': token } });
    expect(listed.status).toBe(500);
    expect((await listed.json()).error).toContain(`${dbPath} is not a sandbox mail database`);
    const later = await fetch(`${base}/health`);
    expect(later.status).toBe(503);
    expect(await later.json()).toMatchObject({ ok: false, error: expect.stringContaining('is not a sandbox mail database') });
    expect(stderr()).toContain('is not a sandbox mail database');
    // Nothing was written over the unreadable file.
    expect(fs.readFileSync(dbPath, 'utf8')).toBe('{"version": 1, "owners": {');
  });

  it('a second daemon on a taken address fails and leaves the first one’s token alone', async () => {
    const dir = tempDir();
    const sessionFile = path.join(dir, 'gui-session');
    const env = { HOME: dir, MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${await freePort()}`, MAIL_MCP_DB_PATH: path.join(dir, 'mail.db'), MAIL_MCP_GUI_SESSION_PATH: sessionFile };
    await startDaemon(env);
    const token = fs.readFileSync(sessionFile, 'utf8');
    const second = spawn(EMAIL, ['daemon'], { env: { PATH: process.env.PATH, ...env }, stdio: 'ignore' });
    const code = await new Promise((resolve) => second.once('exit', resolve));
    expect(code).not.toBe(0);
    expect(fs.readFileSync(sessionFile, 'utf8')).toBe(token);
  });
});

const GMAIL = 'pavo.sandbox@gmail.com';
const folderRoute = (folder) => `/v1/messages?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent(folder)}&limit=500`;

// A seeded mailbox whose daemon can be started again and again on the same files.
async function mailbox() {
  const dir = tempDir();
  const sessionFile = path.join(dir, 'gui-session');
  fs.writeFileSync(`${sessionFile}.owner`, 'owner-a\n');
  const dbPath = path.join(dir, 'mail.db');
  const env = { HOME: dir, MAIL_SANDBOX_SEED: '1', MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${await freePort()}`, MAIL_MCP_DB_PATH: dbPath, MAIL_MCP_GUI_SESSION_PATH: sessionFile };
  const start = async () => {
    const daemon = await startDaemon(env);
    const token = fs.readFileSync(sessionFile, 'utf8').trim();
    const call = async (route, body) => {
      const res = await fetch(`${daemon.base}${route}`, {
        method: body ? 'POST' : 'GET',
        headers: { 'X-Mail-Gui-Session': token, 'Content-Type': 'application/json' },
        body: body && JSON.stringify(body),
      });
      if (res.status !== 200) throw new Error(`${route}: ${res.status} ${await res.text()}`);
      return res.json();
    };
    // What the page sees of the mail the tests change.
    const view = async () => ({ inbox: await call(folderRoute('INBOX')), all: await call(folderRoute('[Gmail]/All Mail')) });
    const kill = async () => {
      daemon.child.kill('SIGKILL');
      await daemon.exited;
    };
    const stop = async () => {
      daemon.child.kill('SIGTERM');
      return daemon.exited;
    };
    return { ...daemon, call, view, kill, stop };
  };
  return { dir, dbPath, journal: `${dbPath}.journal`, start };
}

// Each test starts a daemon on the same files again and again; the limit only guards against a hang.
describe('flag changes and moves', { timeout: 4 * START_LIMIT_MS }, () => {
  it('are kept without writing the database again, and a daemon killed after answering still has them', async () => {
    const box = await mailbox();
    let daemon = await box.start();
    const { messages } = await daemon.call(folderRoute('INBOX'));
    const [read, archived] = messages;
    const database = fs.readFileSync(box.dbPath);

    await daemon.call(`/v1/messages/${read.id}/status`, { email: GMAIL, folder: 'INBOX', keywords: { $seen: true, $flagged: true } });
    await daemon.call(`/v1/messages/${archived.id}/archive`, { email: GMAIL, folder: 'INBOX' });
    const changed = await daemon.view();
    expect(changed.inbox.messages.find((m) => m.id === read.id).keywords).toMatchObject({ $seen: true, $flagged: true });
    expect(changed.inbox.messages.some((m) => m.id === archived.id)).toBe(false);
    expect(changed.all.messages.some((m) => m.id === archived.id)).toBe(true);
    // Two journal lines; the database itself was not written.
    expect(fs.readFileSync(box.dbPath).equals(database)).toBe(true);
    expect(fs.readFileSync(box.journal, 'utf8').trim().split('\n')).toHaveLength(2);
    expect(fs.statSync(box.journal).mode & 0o777).toBe(0o600);

    await daemon.kill();
    daemon = await box.start();
    expect(await daemon.view()).toEqual(changed);

    // An ordinary end writes the changes into the database and empties the journal.
    expect(await daemon.stop()).toBe(0);
    expect(fs.existsSync(box.journal)).toBe(false);
    expect(fs.readFileSync(box.dbPath).equals(database)).toBe(false);
    daemon = await box.start();
    expect(await daemon.view()).toEqual(changed);
  });

  it('a kill in the middle of writing leaves a database that reads, with every change that was answered', async () => {
    const box = await mailbox();
    let daemon = await box.start();
    const ids = (await daemon.call(folderRoute('Notifications'))).messages.slice(0, 60).map((m) => m.id);
    expect(ids).toHaveLength(60);

    // Changes in flight when the daemon is killed: the answered ones are all there afterwards.
    for (let round = 0; round < 3; round += 1) {
      const answered = [];
      let threeAnswered;
      const three = new Promise((resolve) => (threeAnswered = resolve));
      const sent = ids.map((id) =>
        daemon
          .call(`/v1/messages/${id}/status`, { email: GMAIL, folder: 'Notifications', keywords: { [`$round${round}`]: true } })
          .then(() => {
            if (answered.push(id) === 3) threeAnswered();
          }, () => {}),
      );
      await three;
      // The last round is killed while its end writes the database.
      if (round === 2) daemon.child.kill('SIGTERM');
      await daemon.kill();
      await Promise.all(sent);
      daemon = await box.start();
      const seen = (await daemon.call(folderRoute('Notifications'))).messages.filter((m) => m.keywords[`$round${round}`]);
      expect(seen.map((m) => m.id)).toEqual(expect.arrayContaining(answered));
    }

    // A journal line cut short and a half-written database copy of a killed daemon.
    const before = await daemon.view();
    await daemon.kill();
    fs.appendFileSync(box.journal, '{"g":1,"o":"owner-a","i":');
    const leftover = path.join(box.dir, '.mail.db.tmp-4194305');
    fs.writeFileSync(leftover, '{"version": 1, "owners": {"owner-a": {"acc');
    daemon = await box.start();
    expect(await daemon.view()).toEqual(before);
    expect(fs.existsSync(leftover)).toBe(false);
    // Lines written after the cut one are read again.
    const [first] = before.inbox.messages;
    await daemon.call(`/v1/messages/${first.id}/status`, { email: GMAIL, folder: 'INBOX', keywords: { $seen: !first.keywords.$seen } });
    await daemon.kill();
    daemon = await box.start();
    const after = await daemon.view();
    expect(after.inbox.messages.find((m) => m.id === first.id).keywords.$seen ?? false).toBe(!first.keywords.$seen);
  });
});

describe('Gmail-style virtual folders', { timeout: 2 * START_LIMIT_MS }, () => {
  const STARRED = '[Gmail]/Starred';
  const IMPORTANT = '[Gmail]/Important';
  const ALL = '[Gmail]/All Mail';

  it('list starred, important and all mail by flags and folders, with counts that match, and act on the real message', async () => {
    const daemon = await (await mailbox()).start();
    const listed = async (folder) => {
      const out = [];
      for (let n = 0; ; n += 1) {
        const got = await daemon.call(`${folderRoute(folder)}&page=${n}`);
        out.push(...got.messages);
        if (!got.hasMore) return out;
      }
    };
    const subjects = async (folder) => (await listed(folder)).map((m) => m.subject);
    const first = async (folder, subject) => (await listed(folder)).find((m) => m.subject === subject);
    const status = (id, folder, keywords) => daemon.call(`/v1/messages/${id}/status`, { email: GMAIL, folder, keywords });
    const move = (id, folder, to) => daemon.call(`/v1/messages/${id}/move`, { email: GMAIL, folder, to_folder: to });
    // Every folder's counts are those of what it lists.
    const countsMatch = async () => {
      const folders = await daemon.call(`/v1/folders?email=${encodeURIComponent(GMAIL)}`);
      for (const { name, total, unread } of folders) {
        if (name === '[Gmail]') continue;
        const messages = await listed(name);
        expect({ name, total, unread }).toEqual({ name, total: messages.length, unread: messages.filter((m) => !m.keywords.$seen).length });
      }
      return new Map(folders.map((f) => [f.name, { total: f.total, unread: f.unread }]));
    };

    // The seed: one starred message; all mail is the inbox (6, 3 unread), Receipts, sent mail
    // and the 5,000 notifications (500 unread), without spam, trash and the draft.
    expect(await subjects(STARRED)).toEqual(['Re: Launch plan for Thursday']);
    expect(await subjects(IMPORTANT)).toEqual(['Re: Launch plan for Thursday']);
    let counts = await countsMatch();
    expect(counts.get(STARRED)).toEqual({ total: 1, unread: 0 });
    expect(counts.get(ALL)).toEqual({ total: 5008, unread: 503 });
    const all = await subjects(ALL);
    for (const subject of ['Your receipt #20510', 'Build #5000 passed', 'This week in open-source mail']) expect(all).toContain(subject);
    for (const subject of ['You have won!!!', 'Old plans', 'Notes from the retro']) expect(all).not.toContain(subject);
    expect(all.filter((s) => s === 'Re: Launch plan for Thursday')).toHaveLength(3); // two received, one sent

    // Flags set in real folders show in the virtual ones; a starred spam message does not.
    const build = await first('Notifications', 'Build #5000 passed');
    const receipt = await first('Receipts', 'Your receipt #20510');
    const prize = await first('[Gmail]/Spam', 'You have won!!!');
    await status(build.id, 'Notifications', { $flagged: true });
    await status(receipt.id, 'Receipts', { $important: true });
    await status(prize.id, '[Gmail]/Spam', { $flagged: true });
    expect(await subjects(STARRED)).toEqual(['Build #5000 passed', 'Re: Launch plan for Thursday']);
    expect(await subjects(IMPORTANT)).toEqual(['Build #5000 passed', 'Re: Launch plan for Thursday', 'Your receipt #20510']);
    counts = await countsMatch();
    expect(counts.get(STARRED)).toEqual({ total: 2, unread: 1 });

    // Read and changed through a virtual folder: the real message changes.
    const shown = await daemon.call(`/v1/messages/${build.id}?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent(STARRED)}`);
    expect(shown.text).toBe('All checks passed for build #5000.');
    await status(build.id, STARRED, { $seen: true });
    expect((await first('Notifications', 'Build #5000 passed')).keywords).toEqual({ $seen: true, $flagged: true });
    expect((await countsMatch()).get('Notifications').unread).toBe(499);
    // Archived from Starred: filed in All Mail, still starred; to the trash from Important: gone
    // from every virtual folder.
    expect(await move(build.id, STARRED, ALL)).toEqual({ id: build.id, folder: ALL });
    expect((await listed('Notifications')).some((m) => m.id === build.id)).toBe(false);
    expect(await subjects(STARRED)).toContain('Build #5000 passed');
    await move(receipt.id, IMPORTANT, '[Gmail]/Trash');
    expect((await listed('[Gmail]/Trash')).map((m) => m.id)).toContain(receipt.id);
    for (const folder of [IMPORTANT, ALL]) expect((await listed(folder)).map((m) => m.id)).not.toContain(receipt.id);
    // Unstarred from Starred: it leaves; a later change there still reaches it.
    await status(build.id, STARRED, { $flagged: false });
    expect(await subjects(STARRED)).toEqual(['Re: Launch plan for Thursday']);
    await status(build.id, STARRED, { $seen: false });
    expect((await first(ALL, 'Build #5000 passed')).keywords).toEqual({});

    // Moving into Starred stars the message where it is.
    const dana = await first('INBOX', 'Links for the reading group');
    expect(await move(dana.id, 'INBOX', STARRED)).toEqual({ id: dana.id, folder: STARRED });
    expect((await first('INBOX', 'Links for the reading group')).keywords).toEqual({ $flagged: true });
    expect(await subjects(STARRED)).toEqual(['Links for the reading group', 'Re: Launch plan for Thursday']);
    counts = await countsMatch();
    expect(counts.get(ALL)).toEqual({ total: 5007, unread: 503 });
  });
});
