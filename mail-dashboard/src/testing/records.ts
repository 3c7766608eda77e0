// Small mail records for tests.
import { ALL_RIGHTS, type Email, type Mailbox } from '../lib/local-http-mail-map';

export function mailboxRecord(id: string, name: string, extra: Partial<Mailbox> = {}): Mailbox {
  return { id, name, sortOrder: 0, totalEmails: 0, unreadEmails: 0, totalThreads: 0, unreadThreads: 0, isSubscribed: true, myRights: { ...ALL_RIGHTS }, ...extra };
}

export function emailRecord(id: string, extra: Partial<Email> = {}): Email {
  return { id, threadId: id, mailboxIds: { INBOX: true }, keywords: {}, size: 0, receivedAt: '2026-01-01T00:00:00Z', from: [], to: [], subject: id, preview: '', hasAttachment: false, ...extra };
}
