// /v1/messages: listing, reading, flags, moves, search, drafts, sending and attachments.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { HttpError } from '../http.mjs';
import {
  accountOf,
  addMessage,
  addressList,
  badRequest,
  findMessage,
  folderOf,
  full,
  intParam,
  mailOf,
  matches,
  messagesIn,
  notFound,
  page,
  placeIn,
  removeMessage,
  roleFolder,
  searchQuery,
} from '../mail/mailbox.mjs';

const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

const objectBody = (body) => {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) throw badRequest('a JSON object is required');
  return body;
};

const text = (value, name) => {
  if (value === undefined || value === null) return '';
  if (typeof value !== 'string') throw badRequest(`${name} must be a string`);
  return value;
};

// The message named by the path, in the account and folder the request names.
function located(owner, source, id) {
  const account = accountOf(owner, source.email);
  const folder = folderOf(owner, account, source.folder);
  return { account, folder, message: findMessage(owner, account, folder, id) };
}

function moveTo({ subject, store }, message, folder) {
  store.keep(subject, [message], [placeIn(message, folder)]);
  return { id: message.id, folder };
}

function downloadDir() {
  return process.env.MAIL_SANDBOX_DOWNLOAD_DIR || process.env.XDG_DOWNLOAD_DIR || path.join(process.env.HOME || os.homedir(), 'Downloads');
}

// A free path for `name` in `dir`: "name", then "name (1)", "name (2)"... before the extension.
function freePath(dir, name) {
  const ext = path.extname(name);
  const stem = name.slice(0, name.length - ext.length);
  for (let n = 0; ; n += 1) {
    const candidate = path.join(dir, n === 0 ? name : `${stem} (${n})${ext}`);
    try {
      return { file: candidate, fd: fs.openSync(candidate, 'wx', 0o644) };
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
  }
}

const fromAccount = (owner, account) => {
  const a = owner.accounts.find((x) => x.email === account);
  return { name: a?.name ?? account, address: account };
};

function lenientAddresses(value) {
  if (value === undefined || value === null) return [];
  const parts = Array.isArray(value) ? value : String(value).split(',');
  return parts.map((p) => String(p).trim()).filter((p) => p !== '').map((address) => ({ address }));
}

export function registerMessages(router) {
  router.get('/v1/messages', ({ owner, url }) => {
    const q = url.searchParams;
    const account = accountOf(owner, q.get('email'));
    const folder = folderOf(owner, account, q.get('folder'));
    const limit = intParam(q.get('limit'), 'limit', { min: 1, max: 500, fallback: 50 });
    const pageNo = intParam(q.get('page'), 'page', { min: 0, max: 1_000_000, fallback: 0 });
    return page(messagesIn(owner, account, folder), pageNo * limit, limit);
  });

  router.post('/v1/messages/search', ({ owner, body }) => {
    const b = objectBody(body);
    const account = accountOf(owner, b.email);
    const folder = folderOf(owner, account, b.folder);
    const query = text(b.query, 'query').trim();
    const limit = intParam(b.limit, 'limit', { min: 1, max: 500, fallback: 50 });
    const offset = intParam(b.offset, 'offset', { min: 0, max: 100_000_000, fallback: 0 });
    const wanted = searchQuery(query);
    const list = messagesIn(owner, account, folder).filter((m) => query === '' || matches(m, wanted));
    return page(list, offset, limit);
  });

  router.post('/v1/messages/send', ({ owner, store, body }) => {
    const b = objectBody(body);
    const account = accountOf(owner, b.email);
    const to = addressList(b.to, 'to');
    const cc = addressList(b.cc, 'cc');
    const bcc = addressList(b.bcc, 'bcc');
    if (to.length + cc.length + bcc.length === 0) throw badRequest('at least one recipient is required');
    const sent = roleFolder(owner, account, 'sent');
    if (!sent) throw new HttpError(409, `no sent folder for ${account}`);
    const fields = { from: fromAccount(owner, account), to, cc, subject: text(b.subject, 'subject'), text: text(b.body, 'body'), date: new Date().toISOString() };
    const copy = addMessage(owner, { ...fields, account, folder: sent, keywords: { $seen: true } });
    // Mail to the owner's own accounts arrives in their inboxes.
    for (const r of [...to, ...cc, ...bcc]) {
      const local = owner.accounts.find((a) => a.email.toLowerCase() === r.address.toLowerCase());
      if (local) addMessage(owner, { ...fields, account: local.email, folder: 'INBOX', keywords: {}, message_id: copy.message_id });
    }
    store.save();
    return { id: copy.id, folder: sent, message: 'sent' };
  });

  router.post('/v1/messages/draft', ({ owner, store, body }) => {
    const b = objectBody(body);
    const account = accountOf(owner, b.email);
    const drafts = roleFolder(owner, account, 'drafts');
    if (!drafts) throw new HttpError(409, `no drafts folder for ${account}`);
    const previous = b.draft_id === undefined || b.draft_id === null ? undefined : String(b.draft_id);
    const draft = addMessage(owner, {
      account,
      folder: drafts,
      from: fromAccount(owner, account),
      to: lenientAddresses(b.to),
      cc: lenientAddresses(b.cc),
      bcc: lenientAddresses(b.bcc),
      subject: text(b.subject, 'subject'),
      text: text(b.body, 'body'),
      date: new Date().toISOString(),
      keywords: { $seen: true, $draft: true },
    });
    // Saving again replaces the composition's previous draft.
    if (previous) {
      const old = mailOf(owner).messages.find((m) => m.id === previous && m.account === account && m.folder === drafts);
      if (old) removeMessage(owner, old);
    }
    store.save();
    return { id: draft.id, folder: drafts, message: 'draft saved' };
  });

  router.post('/v1/messages/thread', ({ owner, body }) => {
    const b = objectBody(body);
    const account = accountOf(owner, b.email);
    const folder = folderOf(owner, account, b.folder);
    const id = text(b.id, 'id');
    const limit = intParam(b.limit, 'limit', { min: 1, max: 1000, fallback: 200 });
    const inFolder = messagesIn(owner, account, folder);
    const anchor = inFolder.find((m) => m.id === id || m.message_id === id);
    if (!anchor) throw notFound(`no message ${id} in ${folder}`);
    const messages = inFolder.filter((m) => m.message_id === anchor.message_id).reverse().slice(0, limit).map(full);
    return [{ thread_id: anchor.message_id, messages }];
  });

  router.post('/v1/messages/cleanup', ({ subject, owner, store, body }) => {
    const b = objectBody(body);
    const account = accountOf(owner, b.email);
    const folder = folderOf(owner, account, b.folder);
    const mode = text(b.mode, 'mode') || 'promotions';
    if (mode !== 'promotions') throw badRequest(`unknown clean-up mode: ${mode}`);
    const limit = intParam(b.limit, 'limit', { min: 1, max: 1000, fallback: 50 });
    const archive = roleFolder(owner, account, 'archive');
    if (!archive) throw new HttpError(409, `no archive folder for ${account}`);
    const chosen = messagesIn(owner, account, folder).filter((m) => m.list_unsubscribe).slice(0, limit);
    for (const m of chosen) m.folder = archive;
    store.keep(subject, chosen, ['folder']);
    return { archived: chosen.length };
  });

  router.get('/v1/messages/:id', ({ owner, url, params }) => {
    const q = url.searchParams;
    return full(located(owner, { email: q.get('email'), folder: q.get('folder') }, params.id).message);
  });

  router.delete('/v1/messages/:id', ({ owner, store, url, params }) => {
    const q = url.searchParams;
    const { message } = located(owner, { email: q.get('email'), folder: q.get('folder') }, params.id);
    removeMessage(owner, message);
    store.save();
    return { id: message.id, deleted: true };
  });

  router.post('/v1/messages/:id/status', ({ subject, owner, store, body, params }) => {
    const b = objectBody(body);
    const { message } = located(owner, b, params.id);
    const keywords = b.keywords;
    if (typeof keywords !== 'object' || keywords === null || Array.isArray(keywords)) throw badRequest('keywords must be an object');
    for (const [name, value] of Object.entries(keywords)) {
      if (typeof value !== 'boolean') throw badRequest(`keyword ${name} must be true or false`);
    }
    message.keywords = { ...(message.keywords ?? {}) };
    for (const [name, value] of Object.entries(keywords)) {
      if (value) message.keywords[name] = true;
      else delete message.keywords[name];
    }
    store.keep(subject, [message], ['keywords']);
    return { id: message.id, keywords: message.keywords };
  });

  router.post('/v1/messages/:id/move', (request) => {
    const { owner, body, params } = request;
    const b = objectBody(body);
    const { account, message } = located(owner, b, params.id);
    if (typeof b.to_folder !== 'string' || b.to_folder === '') throw badRequest('to_folder is required');
    return moveTo(request, message, folderOf(owner, account, b.to_folder));
  });

  for (const [action, role] of [['archive', 'archive'], ['spam', 'junk']]) {
    router.post(`/v1/messages/:id/${action}`, (request) => {
      const { owner, body, params } = request;
      const { account, message } = located(owner, objectBody(body), params.id);
      const target = roleFolder(owner, account, role);
      if (!target) throw new HttpError(409, `no ${role} folder for ${account}`);
      return moveTo(request, message, target);
    });
  }

  router.post('/v1/messages/:id/attachment', ({ owner, body, params }) => {
    const b = objectBody(body);
    const { message } = located(owner, b, params.id);
    const filename = text(b.filename, 'filename');
    if (b.save_to !== undefined && b.save_to !== 'downloads') throw badRequest('save_to must be "downloads"');
    const part = (message.attachments ?? []).find((a) => a.filename === filename);
    if (!part) throw notFound(`message ${message.id} has no attachment ${filename}`);
    // Saved without direction controls: "invoice\u202Efdp.sh" must not pass for a PDF on disk.
    const safe = path.basename(filename).replace(BIDI_CONTROLS, '').replace(/^\.+/, '') || 'attachment';
    const dir = downloadDir();
    fs.mkdirSync(dir, { recursive: true });
    const { file, fd } = freePath(dir, safe);
    try {
      fs.writeFileSync(fd, Buffer.from(part.content ?? '', 'base64'));
    } finally {
      fs.closeSync(fd);
    }
    return { path: file, size: part.size };
  });
}
