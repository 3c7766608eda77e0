// The daemon client against the real sandbox daemon over HTTP.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startSandboxDaemon, type SandboxDaemon } from '../testing/sandbox-daemon';
import { LocalHttpMailBackend, type StateChange } from './local-http-mail-backend';
import type { Email } from './local-http-mail-map';

const GMAIL = 'pavo.sandbox@gmail.com';
const KOREAN = 'minji.kim@pavo.kr';

// Every change is written through to the daemon's database file; allow for a busy machine.
vi.setConfig({ testTimeout: 30_000 });

let daemon: SandboxDaemon;
const client = (account = GMAIL) => new LocalHttpMailBackend({ baseUrl: `${daemon.baseUrl}/`, sessionToken: daemon.token, accountEmail: account });

function events(name: string): { list: unknown[]; stop: () => void } {
  const list: unknown[] = [];
  const on = (e: Event) => list.push((e as CustomEvent).detail);
  window.addEventListener(name, on);
  return { list, stop: () => window.removeEventListener(name, on) };
}

async function findBySubject(c: LocalHttpMailBackend, folder: string, subject: string, account?: string): Promise<Email> {
  const found = (await c.getEmails(folder, account, 100, 0)).emails.find((e) => e.subject === subject);
  if (!found) throw new Error(`no "${subject}" in ${folder}`);
  return found;
}

// Each test gets a daemon of its own, freshly seeded: tests change mail, and no test may depend on
// what another one changed or on the order they run in.
beforeEach(async () => {
  daemon = await startSandboxDaemon();
}, 30_000);

afterEach(async () => {
  await daemon?.stop();
});

describe('reading', () => {
  it('lists accounts and all mailboxes of both accounts', async () => {
    const c = client();
    expect(await c.listAccounts()).toEqual([{ email: GMAIL }, { email: KOREAN }]);
    const boxes = await c.getAllMailboxes();
    const inboxes = boxes.filter((b) => b.role === 'inbox');
    expect(inboxes.map((b) => [b.id, b.originalId, b.name])).toEqual([
      [`${GMAIL}::INBOX`, 'INBOX', '받은편지함'],
      [`${KOREAN}::INBOX`, 'INBOX', '받은편지함'],
    ]);
    expect(boxes.some((b) => b.originalId === '[Gmail]')).toBe(false);
    expect(boxes.find((b) => b.originalId === '[Gmail]/Sent Mail')).toMatchObject({ name: '보낸편지함', role: 'sent', accountId: GMAIL });
    expect(boxes.find((b) => b.originalId === '휴지통')).toMatchObject({ role: 'trash', accountId: KOREAN });
    expect(boxes.map((b) => b.sortOrder)).toEqual([...boxes.map((b) => b.sortOrder)].sort((a, b) => a - b));
    expect(boxes.find((b) => b.originalId === 'Notifications')).toMatchObject({ totalEmails: 5000, unreadEmails: 500 });
  });

  it('pages through a mailbox of 5,000 messages', async () => {
    const c = client();
    const first = await c.getEmails(`${GMAIL}::Notifications`, GMAIL, 50, 0);
    const third = await c.getEmails(`${GMAIL}::Notifications`, GMAIL, 50, 120);
    expect(c.currentFolder).toBe('Notifications');
    expect([first.emails.length, first.total, first.hasMore]).toEqual([50, 5000, true]);
    expect(third.emails[0].subject).toContain(`#${5000 - 100}`);
    const last = await c.getEmails('Notifications', GMAIL, 50, 4999);
    expect([last.emails.length, last.hasMore]).toEqual([50, false]);
  });

  it('adopts the account of a prefixed mailbox id and reads one message with its HTML', async () => {
    const c = client('');
    const list = await c.getEmails(`${KOREAN}::INBOX`, undefined, 50, 0);
    expect(c.accountEmail).toBe(KOREAN);
    expect(list.emails.map((e) => e.subject)).toContain('[PAVO] 보안 알림: 새 기기에서 로그인했습니다');
    const g = client();
    const newsletter = await findBySubject(g, 'INBOX', 'This week in open-source mail');
    const full = await g.getEmail(newsletter.id);
    expect(full?.bodyValues?.html?.value).toContain('https://images.example.com/weekly/header.png');
    expect(full?.listUnsubscribe).toContain('mailto:unsubscribe@news.example.com');
    expect(g.lastEmailId).toBe(newsletter.id);
  });

  it('gets identities and a thread of several messages', async () => {
    const c = client(KOREAN);
    expect((await c.getIdentities()).map((i) => i.email)).toEqual([GMAIL, KOREAN]);
    const latest = await findBySubject(c, 'INBOX', 'RE: 주간 회의 일정 안내', KOREAN);
    const thread = await c.getThreadEmails(latest.threadId);
    expect(thread.map((e) => e.from[0].email)).toEqual(['seojun.lee@pavo.kr', 'jieun.park@pavo.kr', 'seojun.lee@pavo.kr']);
  });

  it('searches the folder of the account that the mailbox belongs to', async () => {
    const c = client(GMAIL);
    const result = await c.searchEmails('회의', `${KOREAN}::INBOX`, KOREAN, 50, 0);
    expect(result.emails.length).toBe(3);
    expect(c.accountEmail).toBe(KOREAN);
    expect(c.currentFolder).toBe('INBOX');
    const none = await c.searchEmails('no-such-words', `${KOREAN}::INBOX`, KOREAN);
    expect([none.emails.length, none.total, none.hasMore]).toEqual([0, 0, false]);
  });
});

describe('changing mail', () => {
  it('sets and clears read and star flags', async () => {
    const c = client();
    const mail = await findBySubject(c, 'INBOX', 'Links for the reading group');
    await c.markAsRead(mail.id, true, { folder: 'INBOX' });
    await c.toggleStar(mail.id, true, { folder: 'INBOX' });
    expect((await c.getEmail(mail.id, { folder: 'INBOX' }))?.keywords).toEqual({ $seen: true, $flagged: true });
    await c.markAsRead(mail.id, false, { folder: 'INBOX' });
    expect((await c.getEmail(mail.id, { folder: 'INBOX' }))?.keywords).toEqual({ $flagged: true });
  });

  it('replaces a colour tag through the whole keyword map', async () => {
    const c = client();
    const mail = await findBySubject(c, 'INBOX', 'Links for the reading group');
    await c.updateEmailKeywords(mail.id, { ...mail.keywords, '$color:red': true }, { folder: 'INBOX' });
    expect((await c.getEmail(mail.id, { folder: 'INBOX' }))?.keywords).toMatchObject({ '$color:red': true });
    await c.updateEmailKeywords(mail.id, { '$color:red': false, '$color:blue': true }, { folder: 'INBOX' });
    const after = (await c.getEmail(mail.id, { folder: 'INBOX' }))?.keywords ?? {};
    expect(after['$color:blue']).toBe(true);
    expect('$color:red' in after).toBe(false);
  });

  it('moves, archives, moves to trash and deletes for good', async () => {
    const c = client(KOREAN);
    const support = await findBySubject(c, 'INBOX', '[PAVO] 보안 알림: 새 기기에서 로그인했습니다', KOREAN);
    await c.moveEmail(support.id, `${KOREAN}::프로젝트`, { folder: 'INBOX' });
    await c.archiveEmail(support.id, { folder: '프로젝트' });
    expect((await c.getEmails('전체보관함', KOREAN)).emails.map((e) => e.id)).toContain(support.id);
    await c.moveToTrash(support.id, '휴지통', { folder: '전체보관함' });
    expect((await c.getEmails('휴지통', KOREAN)).emails.map((e) => e.id)).toContain(support.id);
    await c.deleteEmail(support.id, { folder: '휴지통' });
    await expect(c.getEmail(support.id, { folder: '휴지통' })).rejects.toThrow(`no message ${support.id} in 휴지통`);
    await expect(c.spamEmail('999999', { folder: 'INBOX' })).rejects.toThrow('no message 999999 in INBOX');
  });

  it('replaces a draft when saved again, then removes it once the mail is sent', async () => {
    const c = client();
    const first = await c.createDraft(['dana@example.org'], 'Plan', 'v1', { cc: ['alice@example.com'], bcc: 'brian@example.com' });
    const second = await c.createDraft(['dana@example.org'], 'Plan', 'v2', { cc: ['alice@example.com'], bcc: 'brian@example.com', draftId: first });
    expect(second).not.toBe(first);
    const drafts = (await c.getEmails('[Gmail]/Drafts', GMAIL)).emails.filter((e) => e.subject === 'Plan');
    expect(drafts.map((e) => e.id)).toEqual([second]);

    const polls: StateChange[] = [];
    c.onStateChange((change) => polls.push(change));
    await c.pollInbox();
    await c.sendEmail([GMAIL], 'Plan', 'v2 final', ['alice@example.com'], [], second);
    expect((await c.getEmails('[Gmail]/Drafts', GMAIL)).emails.some((e) => e.subject === 'Plan')).toBe(false);
    const sent = await findBySubject(c, '[Gmail]/Sent Mail', 'Plan');
    expect(sent.to).toEqual([{ email: GMAIL }]);
    await c.pollInbox();
    const arrived = await findBySubject(c, 'INBOX', 'Plan');
    expect(polls).toEqual([{ '@type': 'StateChange', changed: { [GMAIL]: { Email: arrived.id } } }]);
  });

  it('refuses a send without a valid recipient with the daemon answer as the message', async () => {
    await expect(client().sendEmail(['not-an-address'], 's', 'b')).rejects.toThrow('{"error":"to: not an e-mail address: not-an-address"}');
  });

  it('saves an attachment from the message that owns it, even after another message was opened', async () => {
    const c = client();
    const launch = await findBySubject(c, 'INBOX', 'Re: Launch plan for Thursday');
    const withFile = (await c.getThreadEmails(launch.threadId)).find((e) => e.hasAttachment)!;
    const receipt = await findBySubject(c, 'INBOX', 'Your receipt #20931');
    await c.getEmail(receipt.id, { folder: 'INBOX' });
    const seen = events('pavo-mail:attachment');
    try {
      await c.downloadBlob('launch-slides.txt', 'launch-slides.txt', 'text/plain', { emailId: withFile.id, folder: 'INBOX' });
      await c.downloadBlob('launch-slides.txt', 'launch-slides.txt', 'text/plain', { emailId: withFile.id, folder: 'INBOX' });
      await expect(c.downloadBlob('launch-slides.txt')).rejects.toThrow(`attachment download failed: message ${receipt.id} has no attachment launch-slides.txt`);
    } finally {
      seen.stop();
    }
    const saved = path.join(daemon.downloads, 'launch-slides.txt');
    expect(fs.readFileSync(saved, 'utf8')).toContain('Slide 1: Goals');
    expect(seen.list).toEqual([
      { ok: true, filename: 'launch-slides.txt', path: saved },
      { ok: true, filename: 'launch-slides.txt', path: path.join(daemon.downloads, 'launch-slides (1).txt') },
      { ok: false, filename: 'launch-slides.txt', error: `message ${receipt.id} has no attachment launch-slides.txt` },
    ]);
  });
});

describe('accounts', () => {
  it('adds, syncs, uploads and removes an account through the mail tools, announcing each result', async () => {
    const c = client('');
    const seen = events('pavo-mail:account-sync');
    try {
      const added = await c.callTool('add_external_account', { email: 'new@example.net', password: 'pw', host: 'imap.example.net', port: 993, tls: true });
      expect(added.content[0].text).toBe('new@example.net 연결됨 · PAVO 계정에 암호화해 저장했습니다. 같은 PAVO 계정으로 로그인한 다른 기기에서 받을 수 있습니다.');
      expect(added._meta.structuredContent).toEqual({ email: 'new@example.net', synced: true, success: true });
      expect(c.accountEmail).toBe('new@example.net');
      await expect(c.callTool('add_external_account', { email: 'new@example.net', password: 'pw' })).rejects.toThrow('account already connected: new@example.net');
      await expect(c.callTool('add_external_account', { email: 'x@example.net' })).rejects.toThrow('a password is required');
      const sync = await c.callTool('mail_account_ops', { action: 'sync' });
      expect(sync.content[0].text).toBe('3개 메일 계정을 PAVO 계정과 동기화했습니다.');
      await c.callTool('mail_account_ops', { action: 'upload', email: 'new@example.net' });
      const removed = await c.callTool('remove_external_account', { email: 'new@example.net' });
      expect(removed._meta.structuredContent).toEqual({ email: 'new@example.net', vaultRemoved: true, success: true });
      await expect(c.callTool('remove_external_account', { email: 'new@example.net' })).rejects.toThrow('no such account: new@example.net');
      await expect(c.callTool('sync_oauth_account')).rejects.toThrow('Google sign-in is not available here');
    } finally {
      seen.stop();
    }
    expect(seen.list).toHaveLength(4);
    expect(seen.list.map((d) => (d as { warning: boolean }).warning)).toEqual([false, false, false, false]);
    expect((await c.listAccounts()).map((a) => a.email)).toEqual([GMAIL, KOREAN]);
  });

  it('fails every request without the right session token', async () => {
    const c = new LocalHttpMailBackend({ baseUrl: daemon.baseUrl, sessionToken: 'wrong', accountEmail: GMAIL });
    const bare = new LocalHttpMailBackend({ baseUrl: daemon.baseUrl });
    await expect(c.listAccounts()).rejects.toThrow('Mail account lookup failed (HTTP 401)');
    await expect(bare.listAccounts()).rejects.toThrow('Mail account lookup failed (HTTP 401)');
    await expect(c.getIdentities()).rejects.toThrow('메일 계정을 확인하지 못했습니다 (HTTP 401).');
    await expect(c.sendEmail(['a@b.kr'], 's', 'b')).rejects.toThrow('gui-session 401');
    await expect(c.getEmails('INBOX')).rejects.toThrow('missing or wrong X-Mail-Gui-Session');
    await expect(c.markAsRead('1', true)).rejects.toThrow('missing or wrong X-Mail-Gui-Session');
  });
});

describe('account sync header', () => {
  let warned: SandboxDaemon;
  beforeAll(async () => {
    warned = await startSandboxDaemon({ MAIL_SANDBOX_SYNC_MESSAGE: '계정 동기화 대기 중 (1/2)' });
  }, 30_000);
  afterAll(async () => {
    await warned?.stop();
  });

  it('keeps the decoded text and announces it on account and identity listings only', async () => {
    const c = new LocalHttpMailBackend({ baseUrl: warned.baseUrl, sessionToken: warned.token });
    const seen = events('pavo-mail:account-sync');
    try {
      await c.listAccounts();
      expect(c.accountSyncMessage).toBe('계정 동기화 대기 중 (1/2)');
      await c.getEmails('INBOX', GMAIL);
      expect(c.accountSyncMessage).toBe('계정 동기화 대기 중 (1/2)');
      await c.getIdentities();
    } finally {
      seen.stop();
    }
    expect(seen.list).toEqual([
      { message: '계정 동기화 대기 중 (1/2)', warning: true },
      { message: '계정 동기화 대기 중 (1/2)', warning: true },
    ]);
    const quiet = client();
    quiet.accountSyncMessage = 'old';
    await quiet.listAccounts();
    expect(quiet.accountSyncMessage).toBeNull();
  });
});
