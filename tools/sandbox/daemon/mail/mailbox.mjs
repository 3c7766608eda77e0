// The owner's mail: accounts' folders and messages, and the operations the /v1/ routes offer.
import { HttpError } from '../http.mjs';
import { defaultFolders } from './seed.mjs';

const ROLE_PATTERNS = {
  inbox: [/^inbox$/i, /받은메일함/],
  sent: [/sent/i, /보낸편지함/],
  drafts: [/drafts/i, /임시보관함/],
  archive: [/all mail/i, /archive/i, /전체보관함/],
  junk: [/spam/i, /junk/i, /스팸함/],
  trash: [/trash/i, /휴지통/, /\bbin\b/i],
};

export function mailOf(owner) {
  if (!owner.mail) owner.mail = { nextId: 1, folders: {}, messages: [] };
  if (!Array.isArray(owner.accounts)) owner.accounts = [];
  return owner.mail;
}

export function badRequest(message) {
  return new HttpError(400, message);
}

export function notFound(message) {
  return new HttpError(404, message);
}

// The account a request names (its `email`), else the owner's first account.
export function accountOf(owner, email) {
  if (email !== undefined && email !== null && typeof email !== 'string') throw badRequest('email must be a string');
  const wanted = typeof email === 'string' ? email.trim() : '';
  const accounts = owner.accounts ?? [];
  const account = wanted === '' ? accounts[0] : accounts.find((a) => a.email.toLowerCase() === wanted.toLowerCase());
  if (!account) throw notFound(wanted === '' ? 'no mail account is connected' : `no such account: ${wanted}`);
  return account.email;
}

export function foldersOf(owner, account) {
  const mail = mailOf(owner);
  if (!mail.folders[account]) mail.folders[account] = defaultFolders(account);
  return mail.folders[account];
}

export function folderOf(owner, account, folder) {
  if (folder !== undefined && folder !== null && typeof folder !== 'string') throw badRequest('folder must be a string');
  const name = folder && folder.trim() !== '' ? folder : 'INBOX';
  if (!foldersOf(owner, account).includes(name)) throw notFound(`no such folder: ${name}`);
  return name;
}

export function roleFolder(owner, account, role) {
  const patterns = ROLE_PATTERNS[role];
  const stripped = (f) => f.replace(/^\[(gmail|google mail)\]\//i, '');
  return foldersOf(owner, account).find((f) => patterns.some((p) => p.test(f) || p.test(stripped(f))));
}

const newestFirst = (a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : Number(b.id) - Number(a.id));

export function messagesIn(owner, account, folder) {
  return mailOf(owner).messages.filter((m) => m.account === account && m.folder === folder).sort(newestFirst);
}

export function findMessage(owner, account, folder, id) {
  const m = mailOf(owner).messages.find((x) => x.id === id && x.account === account && x.folder === folder);
  if (!m) throw notFound(`no message ${id} in ${folder}`);
  return m;
}

function preview(m) {
  const source = m.text ?? (m.html ? m.html.replace(/<[^>]*>/g, ' ') : '');
  return source.replace(/\s+/g, ' ').trim().slice(0, 200);
}

function attachmentsMeta(m) {
  return (m.attachments ?? []).map(({ filename, content_type, size }) => ({ filename, content_type, size }));
}

export function summary(m) {
  const out = {
    id: m.id,
    message_id: m.message_id,
    from: m.from,
    to: m.to ?? [],
    subject: m.subject ?? '',
    date: m.date,
    preview: preview(m),
    keywords: { ...(m.keywords ?? {}) },
    has_attachment: (m.attachments ?? []).length > 0,
  };
  if (out.has_attachment) out.attachments = attachmentsMeta(m);
  if (m.list_unsubscribe) out.list_unsubscribe = m.list_unsubscribe;
  return out;
}

export function full(m) {
  const out = { ...summary(m), cc: m.cc ?? [], text: m.text ?? '' };
  if (m.html) out.html = m.html;
  return out;
}

export function intParam(value, name, { min, max, fallback }) {
  if (value === undefined || value === null || value === '') return fallback;
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isInteger(n) || n < min || n > max) throw badRequest(`${name} must be an integer from ${min} to ${max}`);
  return n;
}

export function page(list, offset, limit) {
  const messages = list.slice(offset, offset + limit).map(summary);
  return { messages, total: list.length, hasMore: offset + messages.length < list.length };
}

// Addresses from "a@x, B <b@y>" text or a list; every one must look like an address.
export function addressList(value, name) {
  if (value === undefined || value === null || value === '') return [];
  const parts = Array.isArray(value) ? value : typeof value === 'string' ? value.split(',') : null;
  if (parts === null) throw badRequest(`${name} must be a list of addresses`);
  return parts
    .map((p) => String(p).trim())
    .filter((p) => p !== '')
    .map((p) => {
      const m = /^(?:"?([^"<]*)"?\s*)?<([^<>\s]+@[^<>\s]+)>$/.exec(p) ?? /^()([^<>\s]+@[^<>\s]+\.[^<>\s]+)$/.exec(p);
      if (!m) throw badRequest(`${name}: not an e-mail address: ${p}`);
      const address = { address: m[2] };
      if (m[1] && m[1].trim()) address.name = m[1].trim();
      return address;
    });
}

export function addMessage(owner, fields) {
  const mail = mailOf(owner);
  const message = { id: String(mail.nextId++), ...fields };
  if (!message.message_id) message.message_id = `<${message.id}.sandbox@${message.account.split('@')[1]}>`;
  mail.messages.push(message);
  return message;
}

export function removeMessage(owner, message) {
  const mail = mailOf(owner);
  const index = mail.messages.indexOf(message);
  if (index >= 0) mail.messages.splice(index, 1);
}

export function matches(m, query) {
  const q = query.toLowerCase();
  const fields = [m.subject, m.text, m.html, ...(m.from ? [m.from.name, m.from.address] : []), ...(m.to ?? []).flatMap((t) => [t.name, t.address])];
  return fields.some((f) => typeof f === 'string' && f.toLowerCase().includes(q));
}
