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

// The folder-name prefix of a Gmail-style server's own folders ("[Gmail]/Sent Mail").
const PROVIDER_PREFIX = /^\[(gmail|google mail)\]\//i;

export function roleFolder(owner, account, role) {
  const patterns = ROLE_PATTERNS[role];
  const stripped = (f) => f.replace(PROVIDER_PREFIX, '');
  return foldersOf(owner, account).find((f) => patterns.some((p) => p.test(f) || p.test(stripped(f))));
}

const newestFirst = (a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : Number(b.id) - Number(a.id));

// Gmail-style virtual folders hold no message of their own: they list the account's messages by
// their flags and folders, as a Gmail server does. Spam, trash and drafts are in none of them (a
// draft opens read-only only from the drafts folder). Starred: starred mail. Important: mail
// marked important, and starred mail, which Gmail counts as important too. All Mail: everything
// else, sent and archived mail included (archiving files a message in All Mail itself).
const VIRTUAL = {
  starred: { name: /^starred$/i, keyword: '$flagged', holds: (m) => m.keywords?.$flagged === true },
  important: { name: /^important$/i, keyword: '$important', holds: (m) => m.keywords?.$important === true || m.keywords?.$flagged === true },
  all: { name: /^all mail$/i, keyword: null, holds: () => true },
};

/** The virtual folder `folder` names ({ keyword, holds }), or null for a folder of its own. */
function virtualFolder(folder) {
  if (!PROVIDER_PREFIX.test(folder)) return null;
  const name = folder.replace(PROVIDER_PREFIX, '');
  return Object.values(VIRTUAL).find((v) => v.name.test(name)) ?? null;
}

/** Whether `m` (of the account) is listed in `folder`; `folder` is an account's folder name. */
function listerOf(owner, account, folder) {
  const virtual = virtualFolder(folder);
  if (!virtual) return (m) => m.folder === folder;
  const left = new Set(['junk', 'trash', 'drafts'].map((role) => roleFolder(owner, account, role)).filter(Boolean));
  // A message filed under the folder's own name (moved there by an older daemon) stays listed.
  return (m) => m.folder === folder || (!left.has(m.folder) && virtual.holds(m));
}

export function messagesIn(owner, account, folder) {
  const listed = listerOf(owner, account, folder);
  return mailOf(owner).messages.filter((m) => m.account === account && listed(m)).sort(newestFirst);
}

/** Total and unread messages of each of the account's folders, by name. */
export function folderCounts(owner, account) {
  const folders = foldersOf(owner, account);
  const listers = folders.map((name) => listerOf(owner, account, name));
  const counts = folders.map(() => ({ total: 0, unread: 0 }));
  for (const m of mailOf(owner).messages) {
    if (m.account !== account) continue;
    listers.forEach((listed, i) => {
      if (!listed(m)) return;
      counts[i].total += 1;
      if (m.keywords?.$seen !== true) counts[i].unread += 1;
    });
  }
  return new Map(folders.map((name, i) => [name, counts[i]]));
}

// A message shown in a virtual folder is the account's own message: what is done to it there is
// done to that message, also when a change of its flags has taken it out of the folder meanwhile.
export function findMessage(owner, account, folder, id) {
  const inFolder = virtualFolder(folder) ? () => true : (x) => x.folder === folder;
  const m = mailOf(owner).messages.find((x) => x.id === id && x.account === account && inFolder(x));
  if (!m) throw notFound(`no message ${id} in ${folder}`);
  return m;
}

/**
 * Puts `message` into `folder` and answers which of its fields changed: a folder of its own
 * files it there; a virtual folder with a flag sets that flag (as copying a message to Gmail's
 * Starred stars it) and leaves the message where it is.
 */
export function placeIn(message, folder) {
  const keyword = virtualFolder(folder)?.keyword;
  if (!keyword) {
    message.folder = folder;
    return 'folder';
  }
  message.keywords = { ...(message.keywords ?? {}), [keyword]: true };
  return 'keywords';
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

// Search. A query matches a message when one of its searchable fields holds it, ignoring case.
// Scanning every body of a large folder for every search is slow, so messages get a small bit
// set of the three-character pieces of their lower-cased fields, made once in the background
// (a field's text never changes after the message is stored; only flags and folders do). A
// message whose set lacks a piece of the query cannot hold it and is passed over; the others,
// and messages without a set yet, are checked in full.
const pieceSets = new WeakMap();
const MAX_SET_BITS = 1 << 16;

function searchFields(m) {
  return [m.subject, m.text, m.html, ...(m.from ? [m.from.name, m.from.address] : []), ...(m.to ?? []).flatMap((t) => [t.name, t.address])].filter(
    (f) => typeof f === 'string',
  );
}

function pieceHash(a, b, c) {
  const h = Math.imul(a, 0x9e3779b1) ^ Math.imul(b, 0x85ebca77) ^ Math.imul(c, 0xc2b2ae3d);
  return (h ^ (h >>> 15)) >>> 0;
}

/** Calls `each` with the hash of every three-character piece of `text`. */
function forEachPiece(text, each) {
  let a = text.charCodeAt(0);
  let b = text.charCodeAt(1);
  for (let i = 2; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    each(pieceHash(a, b, c));
    a = b;
    b = c;
  }
}

function makePieceSet(m) {
  if (pieceSets.has(m)) return;
  const fields = searchFields(m).map((f) => f.toLowerCase());
  const length = fields.reduce((n, f) => n + f.length, 0);
  let bits = 256;
  while (bits < length * 4 && bits < MAX_SET_BITS) bits *= 2;
  const set = new Uint8Array(bits >> 3);
  const mask = bits - 1;
  const add = (hash) => {
    const h = hash & mask;
    set[h >> 3] |= 1 << (h & 7);
  };
  for (const f of fields) forEachPiece(f, add);
  pieceSets.set(m, set);
}

/**
 * Makes the search sets of `messages` ahead of the first search, in slices of `sliceMs` with
 * `pauseMs` between them so that requests are never kept waiting for long.
 */
export function prepareSearch(messages, { sliceMs = 10, pauseMs = 30 } = {}) {
  let next = 0;
  return new Promise((resolve) => {
    const work = () => {
      const until = performance.now() + sliceMs;
      while (next < messages.length && performance.now() < until) makePieceSet(messages[next++]);
      if (next < messages.length) setTimeout(work, pauseMs);
      else resolve();
    };
    work();
  });
}

/** A search query for `matches`: its lower-cased text and the pieces it is made of. */
export function searchQuery(query) {
  const q = query.toLowerCase();
  const hashes = [];
  forEachPiece(q, (hash) => hashes.push(hash));
  return { q, hashes };
}

export function matches(m, query) {
  const { q, hashes } = typeof query === 'string' ? searchQuery(query) : query;
  const set = hashes.length > 0 ? pieceSets.get(m) : undefined;
  if (set) {
    const mask = set.length * 8 - 1;
    for (const hash of hashes) {
      const h = hash & mask;
      if ((set[h >> 3] & (1 << (h & 7))) === 0) return false;
    }
  }
  return searchFields(m).some((f) => f.toLowerCase().includes(q));
}
