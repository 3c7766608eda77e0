// What an open composer holds, kept in the window's session storage while it is open, so that a
// reload of the page in the same window (the shell loads the page again when its renderer has
// crashed) opens the composer again with what was typed, its draft and what it answers. Written
// as the user types, at most once per task; removed when the composer is sent, discarded or
// closed.
//
// A body can be large (a quoted reply of hundreds of kilobytes, and writing that much costs the
// browser milliseconds per key), so it is kept as a base, written again only now and then, and
// one small change against that base, written with each key.
import type { ComposerMode } from './composer-logic';
import type { ComposerSession, ComposerState } from './composer-session';
import { hasContent } from './composer-logic';

/** One composer as it was: its fields, its draft and whether anything typed is not in that draft. */
export interface ComposerRecord {
  /** The mail account it was written in: it is opened again in that account. */
  account: string;
  /**
   * Who was signed in when it was written (the identity's `sub`): it is opened again only for
   * them. None in what was kept before this was recorded.
   */
  user?: string;
  mode: ComposerMode;
  /** The message answered or forwarded; none for a new message. */
  answeredId?: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
  showCcBcc: boolean;
  identityId: string;
  draftId?: string;
  /** True when something typed is not yet in the saved draft (or there is no draft). */
  unsaved: boolean;
  /** Kept as a quick reply: opening it as a composer takes it from there. */
  fromQuickReply?: boolean;
}

/** What a quick reply in the viewer would send: the reply's text and where it goes. */
export interface QuickReplyRecord {
  /** The mail account it was written in. */
  account: string;
  /** Who was signed in when it was written (as a composer's `user`). */
  user?: string;
  answeredId: string;
  to: string;
  subject: string;
  text: string;
}

const COMPOSER_KEY = 'pavo-mail:composer';
const BODY_KEY = 'pavo-mail:composer-body';
const CHANGE_KEY = 'pavo-mail:composer-change';
/** The body is written whole again once the change against the kept base holds this much text. */
export const BODY_REBASE_CHARS = 8_192;

/** The body's kept base: a generation number, a line break, the text. */
const baseText = (generation: number, body: string) => `${generation}\n${body}`;

/** What replaces `cut` characters at `at` of the base: the body now. */
interface BodyChange {
  generation: number;
  at: number;
  cut: number;
  text: string;
}

/** The one change that turns `base` into `body`: their common start and end are left out. */
export function changeBetween(base: string, body: string): Omit<BodyChange, 'generation'> {
  const most = Math.min(base.length, body.length);
  let start = 0;
  while (start < most && base.charCodeAt(start) === body.charCodeAt(start)) start += 1;
  let end = 0;
  while (end < most - start && base.charCodeAt(base.length - 1 - end) === body.charCodeAt(body.length - 1 - end)) end += 1;
  return { at: start, cut: base.length - start - end, text: body.slice(start, body.length - end) };
}

/** The kept body: the base with its change, when the change belongs to this base. */
function keptBody(storage: Store): string | null {
  const base = storage.getItem(BODY_KEY);
  const split = base?.indexOf('\n') ?? -1;
  if (base == null || split < 0) return null;
  const generation = Number(base.slice(0, split));
  const text = base.slice(split + 1);
  const change = parse(storage.getItem(CHANGE_KEY)) as Partial<BodyChange> | null;
  if (!change || change.generation !== generation || typeof change.text !== 'string') return text;
  const { at, cut } = change;
  if (!Number.isInteger(at) || !Number.isInteger(cut) || at! < 0 || cut! < 0 || at! + cut! > text.length) return text;
  return text.slice(0, at) + change.text + text.slice(at! + cut!);
}
const QUICK_REPLY_KEY = 'pavo-mail:quick-reply';

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

const windowStorage = (): Store | null => {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null; // storage refused by the browser
  }
};

const MODES: readonly ComposerMode[] = ['compose', 'reply', 'replyAll', 'forward'];
const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === 'string');
const optionalString = (v: unknown): v is string | undefined => v === undefined || typeof v === 'string';

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** Writes without letting a full or refused storage reach the caller: the composer works on. */
function put(storage: Store, key: string, value: string): boolean {
  try {
    storage.setItem(key, value);
    return true;
  } catch (err) {
    console.error('Failed to keep the composer for a reload:', err);
    return false;
  }
}

function remove(storage: Store, ...keys: string[]) {
  try {
    for (const key of keys) storage.removeItem(key);
  } catch {
    // nothing kept, nothing to remove
  }
}

/** The composer kept in this window, or null (none, or not one this page wrote). */
export function readComposerRecord(storage = windowStorage()): ComposerRecord | null {
  if (!storage) return null;
  const meta = parse(storage.getItem(COMPOSER_KEY)) as Partial<ComposerRecord> | null;
  const body = keptBody(storage);
  if (!meta || typeof meta !== 'object' || body === null) return null;
  const { account, user, mode, answeredId, to, cc, bcc, subject, showCcBcc, identityId, draftId, unsaved } = meta;
  if (typeof account !== 'string' || !optionalString(user) || !mode || !MODES.includes(mode) || !isStringList(to) || !isStringList(cc) || !isStringList(bcc)) return null;
  if (typeof subject !== 'string' || typeof identityId !== 'string' || !optionalString(answeredId) || !optionalString(draftId)) return null;
  return { account, user, mode, answeredId, to, cc, bcc, subject, body, showCcBcc: showCcBcc === true, identityId, draftId, unsaved: unsaved !== false };
}

export function clearComposerRecord(storage = windowStorage()) {
  if (storage) remove(storage, COMPOSER_KEY, BODY_KEY, CHANGE_KEY);
}

/** The quick reply kept in this window, or null. */
export function readQuickReplyRecord(storage = windowStorage()): QuickReplyRecord | null {
  const r = parse(storage?.getItem(QUICK_REPLY_KEY) ?? null) as Partial<QuickReplyRecord> | null;
  if (!r || typeof r.account !== 'string' || !optionalString(r.user) || typeof r.answeredId !== 'string' || typeof r.to !== 'string' || typeof r.subject !== 'string' || typeof r.text !== 'string' || r.text === '') return null;
  return { account: r.account, user: r.user, answeredId: r.answeredId, to: r.to, subject: r.subject, text: r.text };
}

/** Keeps the quick reply's text (none or empty: nothing kept). */
export function keepQuickReply(record: QuickReplyRecord | null, storage = windowStorage()) {
  if (!storage) return;
  if (!record || record.text === '') remove(storage, QUICK_REPLY_KEY);
  else put(storage, QUICK_REPLY_KEY, JSON.stringify(record));
}

/** A kept quick reply, opened again as the reply composer it would have sent. */
export function quickReplyAsComposer(r: QuickReplyRecord): ComposerRecord {
  return { account: r.account, user: r.user, mode: 'reply', answeredId: r.answeredId, to: [r.to], cc: [], bcc: [], subject: r.subject, body: r.text, showCcBcc: false, identityId: '', unsaved: true, fromQuickReply: true };
}

/**
 * What this window kept for the composer before the page was loaded again, to be opened one
 * after the other: the open composer, then a quick reply that was being written (its text stays
 * in the quick reply box while a composer is open).
 */
export function keptComposers(storage = windowStorage()): ComposerRecord[] {
  const quick = readQuickReplyRecord(storage);
  return [readComposerRecord(storage), quick && quickReplyAsComposer(quick)].filter((r): r is ComposerRecord => r !== null);
}

/**
 * A kept composer is being opened: the composer keeps it from now on. A kept quick reply is taken
 * out of its place, so that it opens once.
 */
export function reopening(record: ComposerRecord, storage = windowStorage()) {
  if (record.fromQuickReply) keepQuickReply(null, storage);
}

/**
 * Whether a kept composer is opened again for whoever is signed in now (`signedIn`, the identity's
 * `sub`), the page showing mail `account`: only for the user who wrote it, in whichever of their
 * accounts. What was kept without its user (before that was recorded), or with nobody known to be
 * signed in, is opened only in the account it was written in.
 */
export function keptFor(record: Pick<ComposerRecord, 'account' | 'user'>, signedIn: string | undefined, account: string): boolean {
  if (record.user !== undefined && signedIn !== undefined) return record.user === signedIn;
  return record.account === account;
}

/**
 * A kept composer that is not opened again (someone else is signed in now): it goes unseen, text,
 * recipients and draft alike.
 */
export function forgetKept(record: ComposerRecord, storage = windowStorage()) {
  if (record.fromQuickReply) keepQuickReply(null, storage);
  else clearComposerRecord(storage);
}

/**
 * Keeps the session's composer in storage from now on: after each change (at most once per task),
 * and removes it when the composer is finished. Returns the function that stops keeping it.
 */
export function keepComposer(
  session: ComposerSession,
  opening: { account: string; user?: string; mode: ComposerMode; answeredId?: string },
  storage = windowStorage(),
): () => void {
  if (!storage) return () => undefined;
  let queued = false;
  let stopped = false;
  let lastBody: string | null = null; // the body as last kept
  let base: string | null = null; // the body as last written whole
  // Generations of one page follow each other; those of another page (before the reload) differ.
  let generation = Date.now();

  const keepBody = (body: string) => {
    if (body === lastBody) return;
    lastBody = body;
    if (base !== null) {
      const change = changeBetween(base, body);
      if (change.text.length <= BODY_REBASE_CHARS && change.cut <= BODY_REBASE_CHARS) {
        put(storage, CHANGE_KEY, JSON.stringify({ generation, ...change }));
        return;
      }
    }
    // A new generation first: a change of the old one left behind is then never applied to it.
    generation += 1;
    const written = put(storage, BODY_KEY, baseText(generation, body));
    // A base the storage refused leaves the last kept base and its change as they were: the text
    // as it was a moment ago, not as it was at the last base.
    if (written) remove(storage, CHANGE_KEY);
    base = written ? body : null;
  };
  const forget = () => {
    clearComposerRecord(storage);
    lastBody = null;
    base = null;
  };

  const write = () => {
    queued = false;
    if (stopped) return;
    const s = session.store.getState();
    // Nothing typed (an untouched reply holds only its quote) and no draft: nothing to bring back.
    if (s.finished || !hasContent(s) || (!session.wasEdited() && !s.draftId)) {
      forget();
      return;
    }
    const meta: Omit<ComposerRecord, 'body'> = {
      account: opening.account,
      user: opening.user,
      mode: opening.mode,
      answeredId: opening.answeredId,
      to: s.to,
      cc: s.cc,
      bcc: s.bcc,
      subject: s.subject,
      showCcBcc: s.showCcBcc,
      identityId: s.identityId,
      draftId: s.draftId,
      unsaved: session.hasUnsavedEdits(),
    };
    keepBody(s.body);
    put(storage, COMPOSER_KEY, JSON.stringify(meta));
  };

  const unsubscribe = session.store.subscribe((s: ComposerState, prev: ComposerState) => {
    // Finishing removes the record at once: a reload right after a send must not bring it back.
    if (s.finished && !prev.finished) {
      forget();
      return;
    }
    if (queued) return;
    queued = true;
    queueMicrotask(write);
  });
  write();
  return () => {
    stopped = true;
    unsubscribe();
  };
}
