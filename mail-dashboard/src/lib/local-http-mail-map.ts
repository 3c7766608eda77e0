// Mail records of the page (shaped after JMAP) and the mapping from the daemon's JSON onto them.

export interface EmailAddress {
  name?: string;
  email: string;
}

export interface EmailAttachment {
  partId: string;
  blobId: string;
  size: number;
  name: string;
  type: string;
  disposition: 'attachment';
}

export type Keywords = Record<string, boolean>;

export interface Email {
  id: string;
  threadId: string;
  mailboxIds: Record<string, boolean>;
  keywords: Keywords;
  size: number;
  receivedAt: string;
  from: EmailAddress[];
  to: EmailAddress[];
  subject: string;
  preview: string;
  hasAttachment: boolean;
  messageId?: string;
  attachments?: EmailAttachment[];
  listUnsubscribe?: string;
  headers?: Record<string, string>;
  bodyValues?: { html?: { value: string }; text?: { value: string } };
}

export interface MailboxRights {
  mayReadItems: boolean;
  mayAddItems: boolean;
  mayRemoveItems: boolean;
  maySetSeen: boolean;
  maySetKeywords: boolean;
  mayCreateChild: boolean;
  mayRename: boolean;
  mayDelete: boolean;
  maySubmit: boolean;
}

export interface Mailbox {
  id: string;
  originalId?: string;
  name: string;
  role?: string;
  parentId?: string;
  isShared?: boolean;
  accountId?: string;
  accountName?: string;
  sortOrder: number;
  totalEmails: number;
  unreadEmails: number;
  totalThreads: number;
  unreadThreads: number;
  myRights: MailboxRights;
  isSubscribed: boolean;
}

export interface Identity {
  id: string;
  email: string;
  name: string;
  mayDelete: boolean;
  provider?: string;
  synced?: boolean;
  storage?: string;
}

export interface ListResult {
  emails: Email[];
  hasMore: boolean;
  total: number;
}

type Json = Record<string, unknown>;

export function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return value === undefined || value === null ? '' : String(value);
}

function firstDefined(...values: unknown[]): unknown {
  return values.find((v) => v !== undefined && v !== null);
}

interface RoleRow {
  patterns: ((name: string) => boolean)[];
  name: string;
  role: string;
  rank: number;
}

const contains = (needle: string) => (name: string) => name.includes(needle);

// A Latin pattern counts only as a whole word (or words) of the name: "Bin" and "Recycle Bin" are the
// trash, "Cabinet" is not; "Sent Items" is sent mail, "Presentations" is not.
const word = (needle: string) => {
  const pattern = new RegExp(`(?<![\\p{L}\\p{N}])${needle}(?![\\p{L}\\p{N}])`, 'u');
  return (name: string) => pattern.test(name);
};

export const mailboxRoleTable: readonly RoleRow[] = [
  { patterns: [(n) => n === 'inbox'], name: '받은편지함', role: 'inbox', rank: 0 },
  { patterns: [contains('받은메일함')], name: '받은편지함', role: 'inbox', rank: 0 },
  { patterns: [contains('별표편지함'), word('starred')], name: '별표', role: 'flagged', rank: 1 },
  { patterns: [(n) => n.endsWith('중요'), word('important')], name: '중요', role: 'important', rank: 2 },
  { patterns: [contains('보낸편지함'), word('sent')], name: '보낸편지함', role: 'sent', rank: 3 },
  { patterns: [contains('임시보관함'), word('drafts')], name: '임시보관함', role: 'drafts', rank: 4 },
  { patterns: [contains('전체보관함'), word('all mail')], name: '전체보관함', role: 'archive', rank: 5 },
  { patterns: [contains('스팸함'), word('spam'), word('junk')], name: '스팸함', role: 'junk', rank: 6 },
  { patterns: [contains('휴지통'), word('trash'), word('bin')], name: '휴지통', role: 'trash', rank: 7 },
];

const PROVIDER_PREFIX = /^\[(gmail|google mail)\]\//i;
const PROVIDER_PARENT = /^\[(gmail|google mail)\]$/i;

export function stripProviderPrefix(name: string): string {
  return name.replace(PROVIDER_PREFIX, '').trim();
}

export function folderRole(fullName: string): { name: string; role?: string; rank: number } {
  const stripped = stripProviderPrefix(fullName);
  const candidates = [fullName.toLowerCase(), stripped.toLowerCase()];
  for (const row of mailboxRoleTable) {
    if (row.patterns.some((p) => candidates.some((c) => p(c)))) {
      return { name: row.name, role: row.role, rank: row.rank };
    }
  }
  return { name: stripped || fullName, rank: 20 };
}

export function mapAddress(value: unknown): EmailAddress | undefined {
  if (!isObject(value)) return undefined;
  const email = firstDefined(value.address, value.email);
  if (email === undefined) return undefined;
  const address: EmailAddress = { email: text(email) };
  if (value.name !== undefined && value.name !== null) address.name = text(value.name);
  return address;
}

function mapAddresses(value: unknown): EmailAddress[] {
  if (Array.isArray(value)) {
    return value.map(mapAddress).filter((a): a is EmailAddress => a !== undefined);
  }
  const one = mapAddress(value);
  return one ? [one] : [];
}

function mapAttachments(value: unknown): EmailAttachment[] | undefined {
  if (!Array.isArray(value) || value.length === 0) return undefined;
  const out: EmailAttachment[] = [];
  value.forEach((item, index) => {
    if (!isObject(item)) return;
    const name = text(firstDefined(item.filename, item.name) ?? `attachment-${index + 1}`);
    const size = typeof item.size === 'number' && item.size >= 0 ? item.size : 0;
    const type = text(firstDefined(item.content_type, item.type) ?? 'application/octet-stream');
    out.push({ partId: name, blobId: name, size, name, type, disposition: 'attachment' });
  });
  return out;
}

export function mapMessage(message: unknown, folder: string): Email {
  const m = isObject(message) ? message : {};
  const id = text(m.id);
  const attachments = mapAttachments(m.attachments);
  const rawPreview = typeof m.preview === 'string' ? m.preview : typeof m.text === 'string' ? m.text : '';
  const email: Email = {
    id,
    // A blank message id names no conversation: such messages stand alone.
    threadId: m.message_id !== undefined && m.message_id !== null && text(m.message_id).trim() !== '' ? text(m.message_id) : id,
    mailboxIds: { [folder]: true },
    keywords: isObject(m.keywords) ? ({ ...m.keywords } as Keywords) : {},
    size: 0,
    receivedAt: text(m.date),
    from: mapAddresses(m.from),
    to: mapAddresses(m.to),
    subject: text(m.subject),
    preview: rawPreview.replace(/\s+/g, ' ').trim().slice(0, 160),
    hasAttachment: Boolean(m.has_attachment) || (attachments?.length ?? 0) > 0,
  };
  if (typeof m.message_id === 'string') email.messageId = m.message_id;
  if (attachments) email.attachments = attachments;
  if (typeof m.list_unsubscribe === 'string') {
    email.listUnsubscribe = m.list_unsubscribe;
    email.headers = { 'list-unsubscribe': m.list_unsubscribe };
  }
  if (typeof m.html === 'string') email.bodyValues = { html: { value: m.html } };
  else if (typeof m.text === 'string' && m.text !== '') email.bodyValues = { text: { value: m.text } };
  return email;
}

function count(...values: unknown[]): number {
  const n = Number(firstDefined(...values) ?? 0);
  return Number.isNaN(n) ? 0 : n;
}

export const ALL_RIGHTS: Readonly<MailboxRights> = {
  mayReadItems: true,
  mayAddItems: true,
  mayRemoveItems: true,
  maySetSeen: true,
  maySetKeywords: true,
  mayCreateChild: true,
  mayRename: true,
  mayDelete: true,
  maySubmit: true,
};

export function mapFolder(folder: unknown, index: number, account: string): Mailbox | undefined {
  const f = isObject(folder) ? folder : {};
  const fullName = text(firstDefined(f.name, f.id) ?? 'INBOX');
  if (PROVIDER_PARENT.test(fullName.trim())) return undefined;
  const id = text(firstDefined(f.id, f.name) ?? 'INBOX');
  const role = folderRole(fullName);
  const mailbox: Mailbox = {
    id,
    originalId: id,
    name: role.name,
    accountId: account,
    accountName: account,
    sortOrder: role.rank * 10 + index,
    totalEmails: count(f.totalEmails, f.total),
    unreadEmails: count(f.unreadEmails, f.unread),
    totalThreads: 0,
    unreadThreads: 0,
    myRights: { ...ALL_RIGHTS },
    isSubscribed: true,
  };
  if (role.role) mailbox.role = role.role;
  return mailbox;
}

export function mapIdentity(identity: unknown): Identity {
  const i = isObject(identity) ? identity : {};
  const email = text(firstDefined(i.email, i.id) ?? '');
  const out: Identity = { id: email, email, name: text(firstDefined(i.name) ?? email), mayDelete: true };
  if (typeof i.provider === 'string') out.provider = i.provider;
  if (typeof i.synced === 'boolean') out.synced = i.synced;
  if (typeof i.storage === 'string') out.storage = i.storage;
  return out;
}

export function listItems(reply: unknown): unknown[] {
  if (Array.isArray(reply)) return reply;
  if (isObject(reply) && Array.isArray(reply.messages)) return reply.messages;
  return [];
}

export function listResult(reply: unknown, folder: string, limit: number): ListResult {
  const emails = listItems(reply).map((m) => mapMessage(m, folder));
  const hasMore = isObject(reply) && typeof reply.hasMore === 'boolean' ? reply.hasMore : emails.length >= limit;
  const total = isObject(reply) && typeof reply.total === 'number' ? reply.total : 0;
  return { emails, hasMore, total };
}

export function pageIndex(limit: number, offset: number): number {
  return Math.floor(Math.max(0, offset) / Math.max(1, limit));
}
