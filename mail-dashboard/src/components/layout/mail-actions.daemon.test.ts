// Discarding a draft from the composer, against the real sandbox daemon.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import { startSandboxDaemon, type SandboxDaemon } from '../../testing/sandbox-daemon';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { listHeading, listThreads } from '../email/email-list-logic';
import { createMailActions } from './mail-actions';

const GMAIL = 'pavo.sandbox@gmail.com';
const DRAFTS = '[Gmail]/Drafts';
const store = () => useEmailStore.getState();
const screen = { openComposer: vi.fn(), closeComposer: vi.fn(), showHelp: vi.fn(), setConversation: vi.fn() };

vi.setConfig({ testTimeout: 30_000 });

let daemon: SandboxDaemon;
let client: LocalHttpMailBackend;

beforeEach(async () => {
  daemon = await startSandboxDaemon();
  useEmailStore.setState(useEmailStore.getInitialState(), true);
  client = new LocalHttpMailBackend({ baseUrl: daemon.baseUrl, sessionToken: daemon.token, accountEmail: GMAIL });
  useAuthStore.setState({ isAuthenticated: true, client });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
}, 30_000);

afterEach(async () => {
  // A change ends with a quiet count refresh that the test does not wait for: let it finish
  // while the daemon still answers.
  await store().refreshCounts(client);
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  vi.restoreAllMocks();
  await daemon?.stop();
});

async function idsIn(folder: string): Promise<string[]> {
  const reply = await client.request('GET', `/v1/messages?email=${encodeURIComponent(GMAIL)}&folder=${encodeURIComponent(folder)}&limit=500`);
  return (reply.json as { messages: { id: string }[] }).messages.map((m) => m.id);
}

/** The inbox listed (so the client's current folder is INBOX) and one draft saved. */
async function inboxWithDraft(): Promise<string> {
  await store().fetchMailboxes(client);
  store().selectMailbox(`${GMAIL}::INBOX`);
  await store().fetchEmails(client);
  return store().saveDraft(client, ['dana@example.org'], 'Trip', 'one');
}

describe('discarding a draft', () => {
  it("calls the client's deleteEmail once, for the draft in the drafts folder, while the inbox is listed", async () => {
    const draft = await inboxWithDraft();
    const inbox = await idsIn('INBOX');
    const deleteEmail = vi.spyOn(client, 'deleteEmail');
    await createMailActions(screen).discardDraft(draft);
    expect(deleteEmail).toHaveBeenCalledExactlyOnceWith(draft, expect.objectContaining({ folder: DRAFTS }));
    expect(await idsIn(DRAFTS)).not.toContain(draft);
    expect(await idsIn('INBOX')).toEqual(inbox);
  });

  it('a bare deleteEmail of the draft id aims at the listed folder and leaves the draft in place', async () => {
    const draft = await inboxWithDraft();
    await expect(client.deleteEmail(draft)).rejects.toThrow(`no message ${draft} in INBOX`);
    expect(await idsIn(DRAFTS)).toContain(draft);
  });
});

describe('the list heading after an own action', () => {
  const NOTIFICATIONS = `${GMAIL}::Notifications`;
  const heading = () => {
    const { emails, totalEmails, hasMoreEmails } = store();
    return listHeading({ isLoading: false, threadCount: listThreads(emails, 'all').length, totalEmails, hasMoreEmails });
  };
  const sidebarTotal = () => store().mailboxes.find((m) => m.id === NOTIFICATIONS)!.totalEmails;

  it.each<[string, (act: ReturnType<typeof createMailActions>) => Promise<void>]>([
    ['delete', async (act) => act.deleteGiven(store().emails[0])],
    ['archive', async (act) => act.archive(store().emails[0])],
    ['archive, then delete', async (act) => (await act.archive(store().emails[0]), act.deleteGiven(store().emails[0]))],
  ])('%s: the heading counts what the sidebar counts', async (_name, run) => {
    await store().fetchMailboxes(client);
    store().selectMailbox(NOTIFICATIONS);
    await store().fetchEmails(client, NOTIFICATIONS);
    expect(heading()).toMatch(/ \/ 5000 대화$/);
    await run(createMailActions(screen));
    await store().refreshCounts(client);
    expect(sidebarTotal()).toBeLessThan(5000);
    expect(heading()).toMatch(new RegExp(` / ${sidebarTotal()} 대화$`));
  });
});
