// The composer's rules that need no screen: which identity sends, what a reply or forward
// starts with, and when there is anything to save.
import type { Email, EmailAddress, Identity } from '../../lib/local-http-mail-map';
import { htmlCandidate, htmlToQuoteText } from '../../lib/mail-renderer/body';

export type ComposerMode = 'compose' | 'reply' | 'replyAll' | 'forward';

/** The answered message; records of richer sources may also carry these fields. */
export type AnsweredEmail = Email & {
  cc?: EmailAddress[];
  sentAt?: string;
  textBody?: { partId: string }[];
};

/** The message handed to the send and save callbacks. */
export interface ComposedMessage {
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
  draftId?: string;
  identityId: string;
}

export interface Prefill {
  to: string[];
  cc: string[];
  subject: string;
  body: string;
  showCcBcc: boolean;
}

const lower = (s: string) => s.toLowerCase();

/**
 * The identity to use when the chosen one is not (or no longer) among `identities`: in a reply
 * or forward the first identity the answered message was addressed to, else the one matching
 * the signed-in address, else the first. Returns `chosen` unchanged when it is still valid.
 */
export function chooseIdentity(
  identities: readonly Identity[],
  chosen: string,
  mode: ComposerMode,
  answered: AnsweredEmail | null | undefined,
  currentUserEmail: string,
): string {
  if (identities.length === 0 || identities.some((i) => i.id === chosen)) return chosen;
  if (mode !== 'compose' && answered) {
    const addressed = new Set([...(answered.to ?? []), ...(answered.cc ?? [])].map((a) => lower(a.email ?? '')));
    const match = identities.find((i) => addressed.has(lower(i.email)));
    if (match) return match.id;
  }
  const own = identities.find((i) => i.email === currentUserEmail);
  return (own ?? identities[0]).id;
}

export function identityLabel(identity: Identity): string {
  return identity.name ? `${identity.name} <${identity.email}>` : identity.email;
}

/**
 * The answered message's plain text: its first text part, else the daemon's plain text value,
 * else its HTML (as a conversation card takes it) read as text.
 */
export function answeredText(email: AnsweredEmail): string {
  const part = email.textBody?.[0]?.partId;
  const values = email.bodyValues as Record<string, { value?: unknown } | undefined> | undefined;
  const valueOf = (key: string | undefined) => {
    const value = key === undefined ? undefined : values?.[key]?.value;
    return typeof value === 'string' ? value : '';
  };
  if (part !== undefined) return valueOf(part);
  const text = valueOf('text');
  if (text !== '') return text;
  // Mail that came as HTML alone, taken as a conversation card takes it. The markup is parsed
  // into a detached document: nothing of it loads or runs.
  const html = htmlCandidate(email, 'card');
  return html ? htmlToQuoteText(html) : '';
}

export function answeredSender(email: AnsweredEmail): string {
  const first = email.from?.[0];
  return first?.name || first?.email || 'Unknown';
}

export function answeredDate(email: AnsweredEmail, format: (date: Date) => string = (d) => d.toLocaleString()): string {
  const raw = email.sentAt || email.receivedAt;
  return raw ? format(new Date(raw)) : '';
}

export function quoteBlock(email: AnsweredEmail, date = answeredDate(email)): string {
  const text = answeredText(email);
  const quoted = text.split('\n').map((line) => `> ${line}`);
  return ['', '', '---', `On ${date}, ${answeredSender(email)} wrote:`, '', ...quoted].join('\n');
}

export function forwardBlock(email: AnsweredEmail, date = answeredDate(email)): string {
  return [
    '',
    '',
    '---------- Forwarded message ---------',
    `From: ${answeredSender(email)}`,
    `Date: ${date}`,
    `Subject: ${email.subject || '(no subject)'}`,
    `To: ${(email.to ?? []).map((a) => a.name || a.email).join(', ')}`,
    '',
    answeredText(email),
  ].join('\n');
}

export function replySubject(subject: string | undefined): string {
  const s = subject ?? '';
  return s.startsWith('Re:') ? s : `Re: ${s}`;
}

/** What a composer opened in `mode` on `answered` starts with; null when nothing is prefilled. */
export function prefillFor(mode: ComposerMode, answered: AnsweredEmail | null | undefined, currentUserEmail: string, date?: string): Prefill | null {
  if (!answered || mode === 'compose') return null;
  if (mode === 'forward') {
    return { to: [], cc: [], subject: `Fwd: ${answered.subject ?? ''}`, body: forwardBlock(answered, date), showCcBcc: false };
  }
  const sender = answered.from?.[0]?.email;
  const to: string[] = sender ? [sender] : [];
  const cc: string[] = [];
  if (mode === 'replyAll') {
    for (const a of answered.to ?? []) {
      if (a.email && a.email !== currentUserEmail && !to.includes(a.email)) to.push(a.email);
    }
    for (const a of answered.cc ?? []) {
      if (a.email && a.email !== currentUserEmail && !to.includes(a.email) && !cc.includes(a.email)) cc.push(a.email);
    }
  }
  return { to, cc, subject: replySubject(answered.subject), body: quoteBlock(answered, date), showCcBcc: cc.length > 0 };
}

export function hasContent(m: Pick<ComposedMessage, 'to' | 'subject' | 'body'>): boolean {
  return m.to.length > 0 || m.subject !== '' || m.body !== '';
}

/** A key naming one opening of the composer: prefill runs once per key. */
export function openingKey(mode: ComposerMode, answered: AnsweredEmail | null | undefined): string {
  return mode === 'compose' || !answered ? mode : `${mode}:${answered.id}`;
}
