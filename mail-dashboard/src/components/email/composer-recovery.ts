// What an open composer holds, kept in the window's session storage while it is open, so that a
// reload of the page in the same window (the shell loads the page again when its renderer has
// crashed) opens the composer again with what was typed, its draft and what it answers. Written
// as the user types (once per task, the body under a key of its own so that typing elsewhere
// does not copy it again); removed when the composer is sent, discarded or closed.
import type { ComposerMode } from './composer-logic';
import type { ComposerSession, ComposerState } from './composer-session';
import { hasContent } from './composer-logic';

/** One composer as it was: its fields, its draft and whether anything typed is not in that draft. */
export interface ComposerRecord {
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
}

/** What a quick reply in the viewer would send: the reply's text and where it goes. */
export interface QuickReplyRecord {
  answeredId: string;
  to: string;
  subject: string;
  text: string;
}

const COMPOSER_KEY = 'pavo-mail:composer';
const BODY_KEY = 'pavo-mail:composer-body';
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
function put(storage: Store, key: string, value: string) {
  try {
    storage.setItem(key, value);
  } catch (err) {
    console.error('Failed to keep the composer for a reload:', err);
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
  const body = storage.getItem(BODY_KEY);
  if (!meta || typeof meta !== 'object' || body === null) return null;
  const { mode, answeredId, to, cc, bcc, subject, showCcBcc, identityId, draftId, unsaved } = meta;
  if (!mode || !MODES.includes(mode) || !isStringList(to) || !isStringList(cc) || !isStringList(bcc)) return null;
  if (typeof subject !== 'string' || typeof identityId !== 'string' || !optionalString(answeredId) || !optionalString(draftId)) return null;
  return { mode, answeredId, to, cc, bcc, subject, body, showCcBcc: showCcBcc === true, identityId, draftId, unsaved: unsaved !== false };
}

export function clearComposerRecord(storage = windowStorage()) {
  if (storage) remove(storage, COMPOSER_KEY, BODY_KEY);
}

/** The quick reply kept in this window, or null. */
export function readQuickReplyRecord(storage = windowStorage()): QuickReplyRecord | null {
  const r = parse(storage?.getItem(QUICK_REPLY_KEY) ?? null) as Partial<QuickReplyRecord> | null;
  if (!r || typeof r.answeredId !== 'string' || typeof r.to !== 'string' || typeof r.subject !== 'string' || typeof r.text !== 'string' || r.text === '') return null;
  return { answeredId: r.answeredId, to: r.to, subject: r.subject, text: r.text };
}

/** Keeps the quick reply's text (none or empty: nothing kept). */
export function keepQuickReply(record: QuickReplyRecord | null, storage = windowStorage()) {
  if (!storage) return;
  if (!record || record.text === '') remove(storage, QUICK_REPLY_KEY);
  else put(storage, QUICK_REPLY_KEY, JSON.stringify(record));
}

/** A kept quick reply, opened again as the reply composer it would have sent. */
export function quickReplyAsComposer(r: QuickReplyRecord): ComposerRecord {
  return { mode: 'reply', answeredId: r.answeredId, to: [r.to], cc: [], bcc: [], subject: r.subject, body: r.text, showCcBcc: false, identityId: '', unsaved: true };
}

/**
 * Takes what this window kept for the composer after a reload: the open composer first, else a
 * quick reply that was being written. What is taken is the caller's to open; the composer it
 * opens keeps it again from then on.
 */
export function takeKeptComposer(storage = windowStorage()): ComposerRecord | null {
  const composer = readComposerRecord(storage);
  if (composer) return composer;
  const quick = readQuickReplyRecord(storage);
  if (!quick) return null;
  if (storage) remove(storage, QUICK_REPLY_KEY);
  return quickReplyAsComposer(quick);
}

/**
 * Keeps the session's composer in storage from now on: after each change (at most once per task),
 * and removes it when the composer is finished. Returns the function that stops keeping it.
 */
export function keepComposer(
  session: ComposerSession,
  opening: { mode: ComposerMode; answeredId?: string },
  storage = windowStorage(),
): () => void {
  if (!storage) return () => undefined;
  let queued = false;
  let stopped = false;
  let lastBody: string | null = null;

  const write = () => {
    queued = false;
    if (stopped) return;
    const s = session.store.getState();
    if (s.finished || !hasContent(s)) {
      clearComposerRecord(storage);
      lastBody = null;
      return;
    }
    const meta: Omit<ComposerRecord, 'body'> = {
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
    if (s.body !== lastBody) {
      put(storage, BODY_KEY, s.body);
      lastBody = s.body;
    }
    put(storage, COMPOSER_KEY, JSON.stringify(meta));
  };

  const unsubscribe = session.store.subscribe((s: ComposerState, prev: ComposerState) => {
    // Finishing removes the record at once: a reload right after a send must not bring it back.
    if (s.finished && !prev.finished) {
      clearComposerRecord(storage);
      lastBody = null;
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
