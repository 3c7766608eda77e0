// The email store driving the real sandbox daemon through the daemon client.
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { LocalHttpMailBackend } from '../lib/local-http-mail-backend';
import { startSandboxDaemon, type SandboxDaemon } from '../testing/sandbox-daemon';
import { useAuthStore } from './auth-store';
import { useEmailStore } from './email-store';
import { useSettingsStore } from './settings-store';

const GMAIL = 'pavo.sandbox@gmail.com';
const KOREAN = 'minji.kim@pavo.kr';
const store = () => useEmailStore.getState();

// Every change is written through to the daemon's database file; allow for a busy machine.
vi.setConfig({ testTimeout: 30_000 });

let daemon: SandboxDaemon;
let client: LocalHttpMailBackend;

// Each test gets a daemon of its own, freshly seeded: tests change mail, and no test may depend on
// what another one changed or on the order they run in.
beforeEach(async () => {
  daemon = await startSandboxDaemon();
}, 30_000);

afterEach(async () => {
  // A change ends with a quiet count refresh that the test does not wait for: let it finish while
  // this daemon still answers, so that it neither fails late nor runs on into the next test.
  if (client) await store().refreshCounts(client);
  await daemon?.stop();
});

beforeEach(() => {
  useEmailStore.setState(useEmailStore.getInitialState(), true);
  useSettingsStore.getState().resetToDefaults();
  client = new LocalHttpMailBackend({ baseUrl: daemon.baseUrl, sessionToken: daemon.token, accountEmail: GMAIL });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

async function open(mailboxId: string): Promise<void> {
  if (store().mailboxes.length === 0) await store().fetchMailboxes(client);
  store().selectMailbox(mailboxId);
  await store().fetchEmails(client);
  expect(store().error).toBeNull();
}

const mailbox = (id: string) => store().mailboxes.find((m) => m.id === id)!;
const bySubject = (subject: string) => store().emails.find((e) => e.subject === subject)!;

async function idsIn(folder: string, account = GMAIL): Promise<string[]> {
  const reply = await client.request('GET', `/v1/messages?email=${encodeURIComponent(account)}&folder=${encodeURIComponent(folder)}&limit=500`);
  return (reply.json as { messages: { id: string }[] }).messages.map((m) => m.id);
}

describe('a refused daemon call changes nothing locally', () => {
  it('keeps read state, star, counts and the list when the message is gone on the daemon', async () => {
    await open(`${GMAIL}::INBOX`);
    const target = bySubject('This week in open-source mail');
    await client.deleteEmail(target.id, { folder: 'INBOX' });
    const before = mailbox(`${GMAIL}::INBOX`);

    await expect(store().markAsRead(client, target.id, true)).rejects.toThrow(`no message ${target.id} in INBOX`);
    await store().toggleStar(client, target.id);
    expect(store().error).toBe(`no message ${target.id} in INBOX`);
    useSettingsStore.getState().updateSetting('deleteAction', 'permanent');
    await expect(store().deleteEmail(client, target.id)).rejects.toThrow();
    await expect(store().moveToMailbox(client, target.id, `${GMAIL}::Receipts`)).rejects.toThrow();

    expect(bySubject('This week in open-source mail').keywords).toEqual({});
    expect(bySubject('This week in open-source mail').mailboxIds).toEqual({ [`${GMAIL}::INBOX`]: true });
    expect(mailbox(`${GMAIL}::INBOX`)).toEqual(before);
    expect(store().processingReadStatus.size).toBe(0);
  });
});

describe('delete follows the delete setting', () => {
  it('moves to the account trash with "trash", and counts it there', async () => {
    await open(`${KOREAN}::INBOX`);
    const grace = bySubject('Conference travel details');
    const trashBefore = mailbox(`${KOREAN}::휴지통`).totalEmails;
    await store().deleteEmail(client, grace.id);
    expect(await idsIn('휴지통', KOREAN)).toContain(grace.id);
    expect(await idsIn('INBOX', KOREAN)).not.toContain(grace.id);
    expect(mailbox(`${KOREAN}::휴지통`).totalEmails).toBe(trashBefore + 1);
    expect(store().emails.some((e) => e.id === grace.id)).toBe(false);
  });

  it('deletes for good with "permanent", and a batch delete follows the setting too', async () => {
    await open(`${GMAIL}::Notifications`);
    const [a, b, c] = store().emails;
    useSettingsStore.getState().updateSetting('deleteAction', 'permanent');
    await store().deleteEmail(client, a.id);
    expect(await idsIn('[Gmail]/Trash')).not.toContain(a.id);
    useSettingsStore.getState().updateSetting('deleteAction', 'trash');
    store().toggleEmailSelection(b.id);
    store().toggleEmailSelection(c.id);
    await store().batchDelete(client);
    expect(store().error).toBeNull();
    const trash = await idsIn('[Gmail]/Trash');
    expect(trash).toEqual(expect.arrayContaining([b.id, c.id]));
    expect(mailbox(`${GMAIL}::Notifications`).totalEmails).toBe(4997);
  });
});

describe('drafts', () => {
  it('replaces the draft on each save, keeps cc and bcc, discards it from the drafts folder', async () => {
    await open(`${GMAIL}::INBOX`);
    const first = await store().saveDraft(client, ['dana@example.org'], 'Trip', 'one', { cc: ['alice@example.com'], bcc: ['brian@example.com'] });
    const second = await store().saveDraft(client, ['dana@example.org'], 'Trip', 'two', { cc: ['alice@example.com'], bcc: ['brian@example.com'], draftId: first });
    const drafts = await idsIn('[Gmail]/Drafts');
    expect(drafts).toContain(second);
    expect(drafts).not.toContain(first);
    const saved = (await client.request('GET', `/v1/messages/${second}?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent('[Gmail]/Drafts')}`)).json as Record<string, unknown>;
    expect(saved).toMatchObject({ text: 'two', cc: [{ address: 'alice@example.com' }] });
    // The client's folder now points elsewhere; the discard still goes to the drafts folder.
    await client.getEmails('Receipts', GMAIL);
    await store().discardDraft(client, second);
    expect(await idsIn('[Gmail]/Drafts')).not.toContain(second);
  });

  it('removes the draft once its mail is sent', async () => {
    await open(`${GMAIL}::INBOX`);
    const draft = await store().saveDraft(client, ['dana@example.org'], 'Sent soon', 'body');
    await store().sendEmail(client, ['dana@example.org'], 'Sent soon', 'body', [], [], draft);
    expect(await idsIn('[Gmail]/Drafts')).not.toContain(draft);
  });

  it('removes the sent draft from the drafts mailbox also when the client never learnt its folder', async () => {
    await open(`${GMAIL}::INBOX`);
    // Saved by an earlier client (say, before the window was reloaded): this client has no record of where it went.
    const earlier = new LocalHttpMailBackend({ baseUrl: daemon.baseUrl, sessionToken: daemon.token, accountEmail: GMAIL });
    const draft = await store().saveDraft(earlier, ['dana@example.org'], 'Sent after a reload', 'body');
    expect(await idsIn('[Gmail]/Drafts')).toContain(draft);
    await store().sendEmail(client, ['dana@example.org'], 'Sent after a reload', 'body', [], [], draft);
    expect(await idsIn('[Gmail]/Drafts')).not.toContain(draft);
    expect(store().error).toBeNull();
  });

  it('a save while two pages of drafts are shown keeps every loaded row and lists the new draft', async () => {
    // The drafts list is read again only for the signed-in client.
    useAuthStore.setState({ isAuthenticated: true, client });
    onTestFinished(() => {
      useAuthStore.setState(useAuthStore.getInitialState(), true);
    });
    useSettingsStore.getState().updateSetting('emailsPerPage', 25);
    for (let i = 0; i < 60; i += 1) await client.createDraft(['dana@example.org'], `Draft ${i}`, 'body');
    await open(`${GMAIL}::[Gmail]/Drafts`);
    await store().loadMoreEmails(client);
    const loaded = store().emails.map((e) => e.id);
    expect(loaded).toHaveLength(50);

    const id = await store().saveDraft(client, ['dana@example.org'], 'One more', 'body');
    await vi.waitFor(() => expect(store().emails).toHaveLength(51), { timeout: 5000 });
    expect(store().emails.map((e) => e.id).sort()).toEqual([id, ...loaded].sort());
    expect(store()).toMatchObject({ totalEmails: 62, hasMoreEmails: true });
  });

  it('fails the save when the daemon refuses it', async () => {
    await open(`${GMAIL}::INBOX`);
    client.accountEmail = 'nobody@nowhere.kr';
    await expect(store().saveDraft(client, ['x@y.kr'], 's', 'b')).rejects.toThrow('no such account: nobody@nowhere.kr');
    expect(store().error).toBe('no such account: nobody@nowhere.kr');
  });
});

describe('actions name the message own folder and account', () => {
  it('marks a message read in its own folder after the client listed another one', async () => {
    await open(`${KOREAN}::INBOX`);
    const unread = store().emails.find((e) => !e.keywords.$seen)!;
    const unreadBefore = mailbox(`${KOREAN}::INBOX`).unreadEmails;
    await client.getEmails('Notifications', GMAIL);
    await store().markAsRead(client, unread.id, true);
    const reply = await client.request('GET', `/v1/messages/${unread.id}?email=${encodeURIComponent(KOREAN)}&folder=INBOX`);
    expect((reply.json as { keywords: Record<string, boolean> }).keywords.$seen).toBe(true);
    expect(mailbox(`${KOREAN}::INBOX`).unreadEmails).toBe(unreadBefore - 1);
  });

  it('searches the selected mailbox account, not the client current one', async () => {
    await open(`${KOREAN}::INBOX`);
    client.accountEmail = GMAIL;
    await store().searchEmails(client, '회의');
    expect(store().error).toBeNull();
    expect(store().emails.map((e) => e.subject)).toEqual(['RE: 주간 회의 일정 안내', 'RE: 주간 회의 일정 안내', '주간 회의 일정 안내']);
  });
});

describe('paging and refresh', () => {
  it('loads further pages without repeating rows after a deletion', async () => {
    useSettingsStore.getState().updateSetting('emailsPerPage', 25);
    await open(`${GMAIL}::Notifications`);
    const firstPage = store().emails.map((e) => e.id);
    await store().deleteEmail(client, firstPage[0]);
    const expected = (await client.getEmails('Notifications', GMAIL, 100, 0)).emails.map((e) => e.id);
    await store().loadMoreEmails(client);
    expect(store().emails.map((e) => e.id)).toEqual(expected.slice(0, 50));
    // New mail on top shifts every page by one.
    await client.sendEmail([GMAIL], 'Fresh notification', 'x');
    const fresh = (await client.getEmails('INBOX', GMAIL)).emails.find((e) => e.subject === 'Fresh notification')!;
    await client.moveEmail(fresh.id, 'Notifications', { folder: 'INBOX' });
    await store().loadMoreEmails(client);
    expect(store().emails.map((e) => e.id)).toEqual(expected.slice(0, 74));
    await store().loadMoreEmails(client);
    expect(store().emails.map((e) => e.id)).toEqual(expected.slice(0, 99));
  });

  it('re-runs an active search on refresh instead of listing the mailbox', async () => {
    await open(`${GMAIL}::INBOX`);
    await store().searchEmails(client, 'receipt');
    const found = store().emails.map((e) => e.subject);
    expect(found).toEqual(['Your receipt #20931']);
    await client.sendEmail([GMAIL], 'New mail during a search', 'hello');
    await store().refreshCurrentMailbox(client);
    expect(store().emails.map((e) => e.subject)).toEqual(found);
    expect(store().searchQuery).toBe('receipt');
    store().setSearchQuery('');
    await store().refreshCurrentMailbox(client);
    expect(store().emails[0].subject).toBe('New mail during a search');
    expect(store().newEmailNotification?.subject).toBe('New mail during a search');
  });
});
