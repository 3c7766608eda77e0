// Decisions of the mail screen that need no rendering: window title, keyboard positions,
// fall-back folders, colour tags and the current user.
import type { Email, Keywords, Mailbox } from '../../lib/local-http-mail-map';

export type ComposerMode = 'compose' | 'reply' | 'replyAll' | 'forward';

export const COMPOSER_TITLE_KEYS: Record<ComposerMode, string> = {
  compose: 'email_composer.new_message',
  reply: 'email_composer.reply',
  replyAll: 'email_composer.reply_all',
  forward: 'email_composer.forward',
};

export interface TitleInput {
  composerOpen: boolean;
  composerMode: ComposerMode;
  selectedEmail: Pick<Email, 'subject'> | null;
  selectedMailbox: string;
  mailboxes: Pick<Mailbox, 'id' | 'name' | 'unreadEmails'>[];
  /** Looks up a full catalogue key. */
  t: (key: string) => string;
}

export const TITLE_SUFFIX = ' - Webmail';

export function documentTitle({ composerOpen, composerMode, selectedEmail, selectedMailbox, mailboxes, t }: TitleInput): string {
  if (composerOpen) return t(COMPOSER_TITLE_KEYS[composerMode]) + TITLE_SUFFIX;
  if (selectedEmail) return (selectedEmail.subject || t('email_viewer.no_subject')) + TITLE_SUFFIX;
  const mailbox = selectedMailbox ? mailboxes.find((m) => m.id === selectedMailbox) : undefined;
  if (mailbox) return mailbox.unreadEmails > 0 ? `${mailbox.name} (${mailbox.unreadEmails})${TITLE_SUFFIX}` : mailbox.name + TITLE_SUFFIX;
  return 'PAVO Mail';
}

/** Position of the message that "next" opens: after the shown one, the first when none is shown. */
export function nextEmailIndex(emails: Pick<Email, 'id'>[], shownId: string | null | undefined): number | null {
  if (emails.length === 0) return null;
  const at = shownId ? emails.findIndex((e) => e.id === shownId) : -1;
  return Math.min(at + 1, emails.length - 1);
}

/** Position of the message that "previous" opens: before the shown one, the last when none is shown. */
export function previousEmailIndex(emails: Pick<Email, 'id'>[], shownId: string | null | undefined): number | null {
  if (emails.length === 0) return null;
  const found = shownId ? emails.findIndex((e) => e.id === shownId) : -1;
  const at = shownId ? found : emails.length;
  return Math.max(at - 1, 0);
}

const FALLBACK_NAMES = {
  archive: { role: 'archive', names: ['전체보관', 'all mail', 'archive'] },
  spam: { role: 'junk', names: ['스팸', 'spam', 'junk'] },
} as const;

/** The mailbox that an archive or spam action moves a message to when the client has no such operation. */
export function fallbackFolder(mailboxes: Mailbox[], kind: keyof typeof FALLBACK_NAMES): Mailbox | null {
  const { role, names } = FALLBACK_NAMES[kind];
  return (
    mailboxes.find((m) => {
      const name = m.name.toLowerCase();
      return m.role === role || names.some((n) => name.includes(n));
    }) ?? null
  );
}

export const COLOR_PREFIX = '$color:';

/** The whole keyword map after choosing a colour tag (null removes every colour). */
export function colorTagKeywords(keywords: Keywords | undefined, color: string | null): Keywords {
  const next: Keywords = { ...(keywords ?? {}) };
  for (const key of Object.keys(next)) if (key.startsWith(COLOR_PREFIX)) next[key] = false;
  if (color) next[COLOR_PREFIX + color] = true;
  return next;
}

/** The signed-in user as the composer and viewer see it: the account address and its local part. */
export function currentUser(accountEmail: string | null | undefined): { email: string; name: string } {
  const email = accountEmail ?? '';
  const at = email.indexOf('@');
  return { email, name: at >= 0 ? email.slice(0, at) : email };
}
