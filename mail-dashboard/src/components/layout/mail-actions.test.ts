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
});
