import type { Email, Mailbox } from '../../lib/local-http-mail-map';

/** The account a listed message belongs to: that of the mailbox it is filed under. */
export function accountOfMessage(email: Email, mailboxes: Mailbox[], selectedMailbox: string): string | undefined {
  const filed = mailboxes.find((m) => email.mailboxIds?.[m.id] === true && m.accountId !== undefined);
  return filed?.accountId ?? mailboxes.find((m) => m.id === selectedMailbox)?.accountId;
}

/**
 * The mailboxes a message may be moved to: writable mailboxes of the message's own account,
 * other than the one shown, drafts and shared folders.
 */
export function moveTargets(email: Email, mailboxes: Mailbox[], selectedMailbox: string): Mailbox[] {
  const account = accountOfMessage(email, mailboxes, selectedMailbox);
  return mailboxes.filter(
    (m) =>
      m.id !== selectedMailbox &&
      m.role !== 'drafts' &&
      !m.id.startsWith('shared-') &&
      m.myRights?.mayAddItems === true &&
      (account === undefined || m.accountId === undefined || m.accountId === account),
  );
}

/** Multi mode: the message is part of a selection of more than one. */
export const isMultiSelectFor = (email: Email | null, selected: Set<string>) => email !== null && selected.has(email.id) && selected.size > 1;
