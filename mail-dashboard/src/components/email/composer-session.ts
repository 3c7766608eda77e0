// The state of one open composer and what it does with it: autosave, save, send, discard and
// close. Kept outside React so that typing re-renders only the field typed into, and so that
// the rules run in tests without a screen.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { daemonErrorText } from '../../lib/error-text';
import { hasContent, type ComposedMessage, type Prefill } from './composer-logic';

export const AUTOSAVE_DELAY_MS = 5_000;

export interface ComposerFields {
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
}

/**
 * The last failure, shown in the composer: a send, a save (button or timer), or the save that
 * closing needs. A failed close save asks whether to discard: the composer closes only by that
 * answer or by a save that succeeds.
 */
export interface ComposerFailure {
  kind: 'send' | 'save' | 'close';
  /** The daemon's own words, or the browser's when the daemon could not be reached. */
  detail: string;
}

export interface ComposerState extends ComposerFields {
  failure: ComposerFailure | null;
  showCcBcc: boolean;
  identityId: string;
  sending: boolean;
  saving: boolean;
  draftId: string | undefined;
  savedAt: Date | null;
  /** Sent, discarded or closed: nothing is saved any more. */
  finished: boolean;
}

/** A composer opened again as it was (after a reload of the page): its fields and its draft. */
export interface RestoredComposer extends ComposerFields {
  showCcBcc: boolean;
  identityId: string;
  draftId?: string;
  /** Something typed is not in the draft yet: autosave and close save it as if just typed. */
  unsaved: boolean;
  /** The opening it belongs to: no prefill is written over it. */
  openingKey: string;
}

export interface ComposerCallbacks {
  onSend: (message: ComposedMessage) => Promise<unknown>;
  onClose: () => void;
  onSaveDraft?: (message: ComposedMessage) => Promise<string | null | undefined | void>;
  onDiscardDraft?: (draftId: string) => Promise<unknown>;
}

export interface ComposerSession {
  store: StoreApi<ComposerState>;
  /** A change the user made. */
  edit: <K extends keyof ComposerFields>(key: K, value: ComposerFields[K]) => void;
  showCcBcc: () => void;
  chooseIdentity: (id: string) => void;
  /** Fills in a reply or forward once per opening `key`, and never over what the user typed. */
  prefill: (key: string, prefill: Prefill | null) => void;
  saveDraft: () => Promise<void>;
  send: () => Promise<void>;
  discard: () => Promise<void>;
  /**
   * Saves what was typed since the last save, then closes. When that save fails the composer stays
   * open with its text and says why; closing again tries the save again.
   */
  close: () => Promise<void>;
  /** Takes back the question a failed close asked: the composer stays open as it is. */
  cancelClose: () => void;
  /** Whether something typed is not yet held by a successful save. */
  hasUnsavedEdits: () => boolean;
  /** Whether the user changed anything since the composer opened (a prefill is no change). */
  wasEdited: () => boolean;
  /** Makes later actions use these callbacks. */
  setCallbacks: (callbacks: ComposerCallbacks) => void;
  dispose: () => void;
}

const FIELD_KEYS: readonly (keyof ComposerState)[] = ['to', 'cc', 'bcc', 'subject', 'body', 'draftId', 'sending'];

export function messageOf(s: ComposerState): ComposedMessage {
  return { to: s.to, cc: s.cc, bcc: s.bcc, subject: s.subject, body: s.body, draftId: s.draftId, identityId: s.identityId };
}

/** What a draft holds of the composer: the message without its draft id. */
type DraftContent = Omit<ComposedMessage, 'draftId'>;

const contentOf = (s: DraftContent): DraftContent => ({ to: s.to, cc: s.cc, bcc: s.bcc, subject: s.subject, body: s.body, identityId: s.identityId });

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

function sameContent(a: DraftContent, b: DraftContent): boolean {
  return sameList(a.to, b.to) && sameList(a.cc, b.cc) && sameList(a.bcc, b.bcc) && a.subject === b.subject && a.body === b.body && a.identityId === b.identityId;
}

export function createComposerSession(
  initial: ComposerCallbacks | (() => ComposerCallbacks),
  { delayMs = AUTOSAVE_DELAY_MS, now = () => new Date(), restore }: { delayMs?: number; now?: () => Date; restore?: RestoredComposer | null } = {},
): ComposerSession {
  const store = createStore<ComposerState>()(() => ({
    to: restore?.to ?? [],
    cc: restore?.cc ?? [],
    bcc: restore?.bcc ?? [],
    subject: restore?.subject ?? '',
    body: restore?.body ?? '',
    failure: null,
    showCcBcc: restore?.showCcBcc ?? false,
    identityId: restore?.identityId ?? '',
    sending: false,
    saving: false,
    draftId: restore?.draftId,
    savedAt: null,
    finished: false,
  }));

  let callbacks = typeof initial === 'function' ? initial : () => initial;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let prefilledKey: string | null = restore?.openingKey ?? null;
  let edits = restore?.unsaved ? 1 : 0; // user edits so far
  let savedEdits = 0; // user edits that the last successful save holds
  let running: Promise<boolean> | null = null; // the save in flight
  // What the last successful save stored (a restored draft holds its fields). The daemon answers
  // each save with a new draft id, so only a change of this arms the autosave again.
  let stored: DraftContent | null = restore && !restore.unsaved && restore.draftId ? contentOf(store.getState()) : null;
  let finished = false; // sent, discarded or closed: nothing is saved any more
  const finish = (done: boolean) => {
    finished = done;
    store.setState({ finished: done });
  };
  let sendRun: Promise<void> | null = null; // the send in flight
  let disposed = false;

  const cancelAutosave = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const scheduleAutosave = (s: ComposerState) => {
    cancelAutosave();
    if (finished || disposed || s.sending || !hasContent(s)) return;
    if (stored && sameContent(stored, s)) return;
    timer = setTimeout(() => {
      timer = undefined;
      void saveDraft();
    }, delayMs);
  };

  const unsubscribe = store.subscribe((s, prev) => {
    if (FIELD_KEYS.some((k) => s[k] !== prev[k])) scheduleAutosave(s);
  });
  // Text typed before the page was loaded again waits for its save as if just typed.
  if (restore?.unsaved) scheduleAutosave(store.getState());

  // One save at a time: a save asked for while one runs waits for it, then saves what is current.
  const saveOnce = async (kind: 'save' | 'close' = 'save'): Promise<boolean> => {
    while (running) await running;
    const { onSaveDraft } = callbacks();
    const s = store.getState();
    if (!onSaveDraft || finished || s.sending || !hasContent(s)) return true;
    const upTo = edits;
    store.setState({ saving: true });
    const attempt = (async () => {
      try {
        const id = await onSaveDraft(messageOf(s));
        stored = contentOf(s);
        if (typeof id === 'string' && id !== '') store.setState({ draftId: id });
        store.setState({ savedAt: now() });
        if (store.getState().failure?.kind !== 'send') store.setState({ failure: null });
        savedEdits = Math.max(savedEdits, upTo);
        return true;
      } catch (err) {
        console.error('Failed to save draft:', err);
        store.setState({ failure: { kind, detail: daemonErrorText(err, 'Failed to save draft') } });
        return false;
      } finally {
        store.setState({ saving: false });
      }
    })();
    running = attempt;
    try {
      return await attempt;
    } finally {
      if (running === attempt) running = null;
    }
  };

  const saveDraft = async () => {
    await saveOnce();
  };

  const sendOnce = async () => {
    const { onSend, onClose } = callbacks();
    cancelAutosave();
    store.setState({ sending: true, failure: null });
    // A save still running would otherwise leave its draft behind: wait for its draft id.
    await settle();
    try {
      await onSend(messageOf(store.getState()));
      finish(true);
      cancelAutosave();
      onClose();
    } catch (err) {
      console.error('Failed to send email:', err);
      store.setState({ failure: { kind: 'send', detail: daemonErrorText(err, 'Failed to send email') } });
    } finally {
      store.setState({ sending: false });
      if (finished) cancelAutosave();
    }
  };

  const settle = async () => {
    while (running) await running;
  };

  return {
    store,
    edit: (key, value) => {
      edits += 1;
      if (store.getState().failure?.kind === 'close') store.setState({ failure: null });
      store.setState({ [key]: value } as Partial<ComposerState>);
    },
    showCcBcc: () => store.setState({ showCcBcc: true }),
    chooseIdentity: (id) => store.setState({ identityId: id }),
    prefill: (key, prefill) => {
      if (key === prefilledKey) return;
      prefilledKey = key;
      if (!prefill || edits > 0) return;
      const next: Partial<ComposerState> = { to: prefill.to, cc: prefill.cc, subject: prefill.subject, body: prefill.body };
      if (prefill.showCcBcc) next.showCcBcc = true;
      store.setState(next);
    },
    saveDraft,
    send: () => {
      if (store.getState().to.length === 0 || store.getState().sending) return Promise.resolve();
      const run = sendOnce().finally(() => {
        if (sendRun === run) sendRun = null;
      });
      sendRun = run;
      return run;
    },
    discard: async () => {
      const { onDiscardDraft, onClose } = callbacks();
      finish(true);
      cancelAutosave();
      await settle();
      const { draftId } = store.getState();
      if (draftId && onDiscardDraft) {
        try {
          await onDiscardDraft(draftId);
        } catch (err) {
          console.error('Failed to discard draft:', err);
          finish(false);
          return;
        }
      }
      onClose();
    },
    close: async () => {
      // A send in flight decides first: sent closes the composer; refused keeps its text here.
      if (sendRun) await sendRun;
      if (finished) return;
      cancelAutosave();
      await settle();
      // Typed text is dropped only by discarding: a failed save keeps the composer open.
      if (edits > savedEdits && !store.getState().sending && !(await saveOnce('close'))) return;
      finish(true);
      cancelAutosave();
      callbacks().onClose();
    },
    cancelClose: () => {
      if (store.getState().failure?.kind === 'close') store.setState({ failure: null });
    },
    hasUnsavedEdits: () => edits > savedEdits,
    wasEdited: () => edits > 0,
    setCallbacks: (next) => {
      callbacks = () => next;
    },
    dispose: () => {
      disposed = true;
      cancelAutosave();
      unsubscribe();
    },
  };
}
