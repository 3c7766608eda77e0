import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useSettingsStore } from '../../stores/settings-store';
import { emailRecord, mailboxRecord } from '../../testing/records';
import { createMailActions } from './mail-actions';

const ME = 'me@x.kr';
const inbox = mailboxRecord('INBOX', '받은편지함', { role: 'inbox', accountId: ME, totalEmails: 2 });
const allMail = mailboxRecord('[Gmail]/All Mail', '전체보관함', { accountId: ME });
const trash = mailboxRecord('Trash', 'Trash', { role: 'trash', accountId: ME });
const a = emailRecord('a', { subject: 'A', from: [{ name: 'Ann', email: 'ann@x.kr' }], keywords: { $seen: true, '$color:red': true } });
const b = emailRecord('b', { subject: '', from: [{ name: 'Nobody', email: '' }] });

const screen = { openComposer: vi.fn(), closeComposer: vi.fn(), showHelp: vi.fn(), setConversation: vi.fn() };

function client(extra: Record<string, unknown> = {}) {
  const c = {
    accountEmail: ME,
    getAccountId: () => ME,
    getEmails: vi.fn(async () => ({ emails: [a, b], hasMore: false, total: 2 })),
    moveToTrash: vi.fn(async () => undefined),
    deleteEmail: vi.fn(async () => undefined),
    moveEmail: vi.fn(async () => undefined),
    sendEmail: vi.fn(async () => undefined),
    updateEmailKeywords: vi.fn(async () => undefined),
    ...extra,
  };
  useAuthStore.setState({ isAuthenticated: true, client: c as unknown as LocalHttpMailBackend });
  return c;
}

beforeEach(() => {
  useEmailStore.setState({ ...useEmailStore.getInitialState(), mailboxes: [inbox, allMail, trash], selectedMailbox: 'INBOX', emails: [a, b] }, true);
  useSettingsStore.getState().resetToDefaults();
});
afterEach(() => {
  useAuthStore.setState(useAuthStore.getInitialState(), true);
  vi.restoreAllMocks();
});

describe('message actions', () => {
  it('deletes the message right-clicked in the list, also when another one is shown', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(b);
    await createMailActions(screen).deleteGiven(a);
    expect(c.moveToTrash).toHaveBeenCalledWith('a', 'Trash', expect.anything());
    expect(useEmailStore.getState().emails.map((e) => e.id)).toEqual(['b']);
    expect(useEmailStore.getState().selectedEmail).toBeNull();
  });

  it('refuses a quick reply to a sender without an address and sends nothing', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(b);
    await expect(createMailActions(screen).quickReply('thanks')).rejects.toThrow('No sender email found');
    expect(c.sendEmail).not.toHaveBeenCalled();
  });

  it('quick-replies to the first sender with "Re: " and the subject', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).quickReply('thanks');
    expect((c.sendEmail.mock.calls[0] as unknown[]).slice(0, 3)).toEqual([['ann@x.kr'], 'Re: A', 'thanks']);
  });

  it('sets a colour tag with the whole keyword map and shows it on the shown message', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).setColorTag('a', 'blue');
    expect(c.updateEmailKeywords).toHaveBeenCalledWith('a', { $seen: true, '$color:red': false, '$color:blue': true }, { folder: 'INBOX', account: ME });
    expect(useEmailStore.getState().selectedEmail?.keywords['$color:blue']).toBe(true);
    expect(c.getEmails).toHaveBeenCalled();
  });

  it('logs a colour tag failure for a client without keyword updates and changes nothing', async () => {
    client({ updateEmailKeywords: undefined });
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await createMailActions(screen).setColorTag('a', 'blue');
    expect(err.mock.calls[0][0]).toBe('Failed to set color tag:');
    expect(useEmailStore.getState().emails[0].keywords).toEqual(a.keywords);
  });

  it('archives into the first archive-like folder when the client has no archive operation', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).archive();
    expect(c.moveEmail).toHaveBeenCalledWith('a', '[Gmail]/All Mail', { folder: 'INBOX', account: ME });
    expect(useEmailStore.getState().selectedEmail).toBeNull();
  });

  it('does nothing for spam without a spam-like folder', async () => {
    const c = client();
    useEmailStore.getState().selectEmail(a);
    await createMailActions(screen).spam();
    expect(c.moveEmail).not.toHaveBeenCalled();
    expect(useEmailStore.getState().selectedEmail?.id).toBe('a');
  });

  it('downloads an attachment from the message that owns it, not from the shown one', async () => {
    const downloadBlob = vi.fn(async () => undefined);
    client({ downloadBlob });
    const older = emailRecord('older', { mailboxIds: { Trash: true } });
    useEmailStore.getState().selectEmail(a);
    const actions = createMailActions(screen);
    await actions.downloadAttachment('blob-1', 'report.pdf', 'application/pdf', older);
    await actions.downloadAttachment('blob-2', 'shown.pdf', 'application/pdf');
    expect(downloadBlob.mock.calls).toEqual([
      ['blob-1', 'report.pdf', 'application/pdf', { emailId: 'older', folder: 'Trash', account: ME }],
      ['blob-2', 'shown.pdf', 'application/pdf', { emailId: 'a', folder: 'INBOX', account: ME }],
    ]);
  });
});

describe('keyboard moves while a message is loading', () => {
  const list = Array.from({ length: 50 }, (_, i) => emailRecord(`m${i + 1}`, { subject: `Message ${i + 1}` }));

  /** A client whose full copies arrive only when the test lets them, in any order. */
  function slowClient() {
    const waiting: { id: string; release: () => void }[] = [];
    const getEmail = vi.fn(
      (id: string) =>
        new Promise<ReturnType<typeof emailRecord>>((resolve) => {
          waiting.push({ id, release: () => resolve(list.find((e) => e.id === id)!) });
        }),
    );
    client({ getEmail });
    return { getEmail, waiting };
  }

  beforeEach(() => useEmailStore.setState({ emails: list }));

  it.each<[string, (n: number) => number[]]>([
    ['in order', (n) => Array.from({ length: n }, (_, i) => i)],
    ['in reverse', (n) => Array.from({ length: n }, (_, i) => n - 1 - i)],
    ['the last first', (n) => [n - 1, ...Array.from({ length: n - 1 }, (_, i) => i)]],
  ])('20 "k" presses from the 30th message show the 10th, answers arriving %s', async (_name, order) => {
    const { getEmail, waiting } = slowClient();
    useEmailStore.getState().selectEmail(list[29]);
    const actions = createMailActions(screen);
    for (let i = 0; i < 20; i++) actions.previous();
    expect(getEmail.mock.calls.map((c) => c[0])).toEqual(list.slice(9, 29).reverse().map((e) => e.id));
    for (const at of order(waiting.length)) {
      waiting[at].release();
      await Promise.resolve();
    }
    await vi.waitFor(() => expect(useEmailStore.getState().isLoadingEmail).toBe(false));
    expect(useEmailStore.getState().selectedEmail?.id).toBe('m10');
  });

  it('stops at the ends of the list and counts from the shown message again once loaded', async () => {
    const { waiting } = slowClient();
    useEmailStore.getState().selectEmail(list[47]);
    const actions = createMailActions(screen);
    for (let i = 0; i < 5; i++) actions.next();
    expect(waiting.map((w) => w.id)).toEqual(['m49', 'm50', 'm50', 'm50', 'm50']);
    for (const w of waiting) w.release();
    await vi.waitFor(() => expect(useEmailStore.getState().selectedEmail?.id).toBe('m50'));
    await vi.waitFor(() => expect(useEmailStore.getState().isLoadingEmail).toBe(false));
    actions.previous();
    expect(waiting.at(-1)!.id).toBe('m49');
  });

  it('Escape while loading forgets the message on its way; the next press counts from the shown one', async () => {
    const { waiting } = slowClient();
    useEmailStore.getState().selectEmail(list[20]);
    const actions = createMailActions(screen);
    actions.next();
    actions.next();
    actions.close();
    actions.next();
    expect(waiting.map((w) => w.id)).toEqual(['m22', 'm23', 'm1']);
  });
});
