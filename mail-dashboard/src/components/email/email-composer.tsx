// The dialog for a new message, a reply, a reply to all and a forward.
import { memo, useEffect, useId, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { Button, Spinner } from '@heroui/react';
import { Paperclip, Send, Trash2, X } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import type { Identity } from '../../lib/local-http-mail-map';
import { mergeClassNames } from '../../lib/utils';
import { chooseIdentity, hasContent, identityLabel, openingKey, prefillFor, type AnsweredEmail, type ComposedMessage, type ComposerMode } from './composer-logic';
import { keepComposer, reopening, type ComposerRecord } from './composer-recovery';
import { createComposerSession, type ComposerSession, type ComposerState } from './composer-session';
import { RecipientInput } from './recipient-input';

export type { ComposedMessage, ComposerMode } from './composer-logic';

export interface EmailComposerProps {
  mode: ComposerMode;
  /** The message answered; the dashboard passes the selected message in every mode. */
  originalEmail?: AnsweredEmail | null;
  onSend: (message: ComposedMessage) => Promise<unknown>;
  onClose: () => void;
  onSaveDraft?: (message: ComposedMessage) => Promise<string | null | undefined | void>;
  onDiscardDraft?: (draftId: string) => Promise<unknown>;
  currentUserEmail?: string;
  /** Who is signed in (the identity's `sub`): what is kept for a reload is opened again only for them. */
  signedInUser?: string;
  identities?: Identity[];
  className?: string;
  /** The composer this window kept before the page was loaded again: opened as it was. */
  restored?: ComposerRecord | null;
}

const TITLE_KEYS: Record<ComposerMode, string> = { compose: 'new_message', reply: 'reply', replyAll: 'reply_all', forward: 'forward' };
const NO_IDENTITIES: Identity[] = [];

function useField<T>(session: ComposerSession, pick: (s: ComposerState) => T): T {
  return useStore(session.store, pick);
}

/** The save time as two-digit hour and minute in the browser's own format (ko: "오후 02:05"). */
export function formatSavedTime(date: Date, locales?: Intl.LocalesArgument): string {
  return date.toLocaleTimeString(locales, { hour: '2-digit', minute: '2-digit' });
}

export function EmailComposer({
  mode,
  originalEmail,
  onSend,
  onClose,
  onSaveDraft,
  onDiscardDraft,
  currentUserEmail = '',
  signedInUser,
  identities = NO_IDENTITIES,
  className,
  restored = null,
}: EmailComposerProps) {
  const t = useTranslations('email_composer');
  // What it answers is fixed at opening: the restored record's, else the shown message's.
  const [opening] = useState(() => ({ account: currentUserEmail, user: signedInUser, mode, answeredId: restored ? restored.answeredId : mode === 'compose' ? undefined : originalEmail?.id }));
  const [session] = useState(() =>
    createComposerSession(
      { onSend, onClose, onSaveDraft, onDiscardDraft },
      { restore: restored && { ...restored, openingKey: restored.answeredId ? `${restored.mode}:${restored.answeredId}` : restored.mode } },
    ),
  );
  useEffect(() => {
    session.setCallbacks({ onSend, onClose, onSaveDraft, onDiscardDraft });
  }, [session, onSend, onClose, onSaveDraft, onDiscardDraft]);
  useEffect(() => () => session.dispose(), [session]);
  // Kept for a reload of the page until sent, discarded or closed. A kept text it was opened with
  // is taken out of its place only now, once the composer keeps it: a render of the page that is
  // thrown away before it is shown must not lose it.
  const [reopened] = useState(restored);
  useEffect(() => {
    const stop = keepComposer(session, opening);
    if (reopened) reopening(reopened);
    return stop;
  }, [session, opening, reopened]);

  // Prefill once per opening: a refreshed copy of the same message changes nothing. A restored
  // composer already holds its text.
  useEffect(() => {
    if (restored) return;
    session.prefill(openingKey(mode, originalEmail), prefillFor(mode, originalEmail, currentUserEmail));
  }, [session, mode, originalEmail, currentUserEmail, restored]);

  // Where the user starts: the text of a reply, above the quote; the recipients otherwise.
  const dialog = useRef<HTMLElement>(null);
  const replying = mode === 'reply' || mode === 'replyAll';
  useEffect(() => {
    const root = dialog.current;
    if (!root) return;
    const target = root.querySelector<HTMLInputElement | HTMLTextAreaElement>(replying ? 'textarea' : 'input[role="combobox"]');
    target?.focus();
    if (target instanceof HTMLTextAreaElement) target.setSelectionRange(0, 0);
  }, [replying]);

  const identityId = useField(session, (s) => s.identityId);
  useEffect(() => {
    const next = chooseIdentity(identities, identityId, mode, originalEmail, currentUserEmail);
    if (next !== identityId) session.chooseIdentity(next);
  }, [session, identities, identityId, mode, originalEmail, currentUserEmail]);

  const title = t(TITLE_KEYS[mode]);

  return (
    <section ref={dialog} role="dialog" aria-label={title} className={mergeClassNames('flex h-full min-h-0 flex-col overflow-hidden rounded-xl border border-border bg-background text-foreground shadow-2xl', className)}>
      <ComposerTitleBar session={session} title={title} />
      <div className="flex flex-col gap-1 border-b border-border px-4 py-2">
        {identities.length > 0 && <FromRow session={session} identities={identities} />}
        <RecipientRows session={session} />
        <SubjectRow session={session} />
      </div>
      <BodyArea session={session} />
      <FailureNote session={session} />
      <ComposerFooter session={session} />
    </section>
  );
}

function ComposerTitleBar({ session, title }: { session: ComposerSession; title: string }) {
  const t = useTranslations('email_composer');
  const tc = useTranslations('common');
  const saving = useField(session, (s) => s.saving);
  const savedAt = useField(session, (s) => s.savedAt);
  return (
    <header className="flex items-center gap-2 border-b border-border bg-secondary px-4 py-2">
      <h2 className="flex-1 truncate text-sm font-semibold">{title}</h2>
      <span className="flex items-center gap-1.5 text-xs text-muted-foreground" aria-live="polite">
        {saving ? (
          <>
            <Spinner size="sm" aria-hidden />
            {t('saving')}
          </>
        ) : savedAt ? (
          `${t('saved_at')} ${formatSavedTime(savedAt)}`
        ) : null}
      </span>
      <button type="button" title={t('discard')} aria-label={t('discard')} className="rounded-md p-1.5 text-muted-foreground hover:bg-muted hover:text-red-600" onClick={() => void session.discard()}>
        <Trash2 className="h-4 w-4" aria-hidden />
      </button>
      <button
        type="button"
        title={tc('close')}
        aria-label={tc('close')}
        className="rounded-md p-1.5 text-muted-foreground hover:bg-muted hover:text-foreground"
        onClick={() => void session.close()}
      >
        <X className="h-4 w-4" aria-hidden />
      </button>
    </header>
  );
}

function FromRow({ session, identities }: { session: ComposerSession; identities: Identity[] }) {
  const t = useTranslations('email_composer');
  const identityId = useField(session, (s) => s.identityId);
  const id = useId();
  return (
    <div className="flex items-center gap-2">
      <label htmlFor={id} className="w-24 shrink-0 text-sm text-muted-foreground">
        {t('from')}
      </label>
      <select
        id={id}
        className="min-w-0 flex-1 rounded-md border border-border bg-transparent px-2 py-1 text-sm text-foreground"
        value={identityId}
        onChange={(e) => session.chooseIdentity(e.target.value)}
      >
        {identities.map((i) => (
          <option key={i.id} value={i.id}>
            {identityLabel(i)}
          </option>
        ))}
      </select>
    </div>
  );
}

function RecipientRows({ session }: { session: ComposerSession }) {
  const t = useTranslations('email_composer');
  const to = useField(session, (s) => s.to);
  const cc = useField(session, (s) => s.cc);
  const bcc = useField(session, (s) => s.bcc);
  const shown = useField(session, (s) => s.showCcBcc);
  return (
    <>
      <div className="flex items-start gap-2">
        <RecipientInput label={t('to')} value={to} onChange={(v) => session.edit('to', v)} placeholder={t('add_recipients')} />
        {!shown && (
          <button type="button" className="shrink-0 pt-1.5 text-xs text-primary hover:underline" onClick={session.showCcBcc}>
            {t('cc_bcc')}
          </button>
        )}
      </div>
      {shown && (
        <>
          <RecipientInput label={t('cc')} value={cc} onChange={(v) => session.edit('cc', v)} />
          <RecipientInput label={t('bcc')} value={bcc} onChange={(v) => session.edit('bcc', v)} />
        </>
      )}
    </>
  );
}

function SubjectRow({ session }: { session: ComposerSession }) {
  const t = useTranslations('email_composer');
  const subject = useField(session, (s) => s.subject);
  const id = useId();
  return (
    <div className="flex items-center gap-2">
      <label htmlFor={id} className="w-24 shrink-0 text-sm text-muted-foreground">
        {t('subject')}
      </label>
      <input
        id={id}
        className="min-w-0 flex-1 bg-transparent py-1 text-sm text-foreground outline-none placeholder:text-muted-foreground"
        placeholder={t('subject_placeholder')}
        value={subject}
        onChange={(e) => session.edit('subject', e.target.value)}
      />
    </div>
  );
}

// The body is the largest field (a quoted reply may hold hundreds of kilobytes), so the text area
// is left uncontrolled: typing neither re-renders anything nor makes React read the text back;
// only a change that did not come from typing (the prefill) is written into it.
const BodyArea = memo(function BodyArea({ session }: { session: ComposerSession }) {
  const t = useTranslations('email_composer');
  const area = useRef<HTMLTextAreaElement>(null);
  const typed = useRef<string | null>(null);
  useEffect(() => {
    const show = (body: string) => {
      if (area.current && body !== typed.current) {
        area.current.value = body;
        typed.current = body;
      }
    };
    show(session.store.getState().body);
    return session.store.subscribe((s, prev) => {
      if (s.body !== prev.body) show(s.body);
    });
  }, [session]);
  return (
    <textarea
      ref={area}
      aria-label={t('compose_body')}
      className="min-h-0 flex-1 resize-none bg-transparent px-4 py-3 font-[inherit] text-sm leading-relaxed text-foreground outline-none placeholder:text-muted-foreground"
      placeholder={t('compose_body')}
      onChange={(e) => {
        typed.current = e.target.value;
        session.edit('body', typed.current);
      }}
    />
  );
});

/**
 * Why the last send or save failed, in the daemon's own words; the typed message stays as it is.
 * When the save that closing needs failed, it asks whether to discard the message.
 */
function FailureNote({ session }: { session: ComposerSession }) {
  const t = useTranslations();
  const failure = useField(session, (s) => s.failure);
  const saving = useField(session, (s) => s.saving);
  if (!failure) return null;
  const heading = failure.kind === 'send' ? t('notifications.error_sending') : t('common.error');
  return (
    <div role="alert" className="flex flex-col gap-0.5 border-t border-red-200 bg-red-50 px-4 py-2 text-sm text-red-700 dark:border-red-900 dark:bg-red-950/60 dark:text-red-300">
      <p className="font-medium">{heading}</p>
      <p className="break-words">{failure.detail}</p>
      {failure.kind === 'close' && (
        <>
          <p>{t('email_composer.discard_draft_confirm')}</p>
          <div className="mt-1 flex gap-2">
            <Button size="sm" color="danger" isDisabled={saving} onPress={() => void session.discard()}>
              {t('email_composer.discard')}
            </Button>
            <Button size="sm" variant="flat" isDisabled={saving} onPress={session.cancelClose}>
              {t('email_composer.cancel')}
            </Button>
          </div>
        </>
      )}
    </div>
  );
}

function ComposerFooter({ session }: { session: ComposerSession }) {
  const t = useTranslations('email_composer');
  const saving = useField(session, (s) => s.saving);
  const sending = useField(session, (s) => s.sending);
  const nothingToSave = useField(session, (s) => !hasContent(s));
  const noRecipient = useField(session, (s) => s.to.length === 0);
  return (
    <footer className="flex items-center gap-2 border-t border-border px-4 py-2">
      <AttachButton />
      <div className="flex-1" />
      <Button size="sm" variant="flat" isDisabled={saving || nothingToSave} isLoading={saving} onPress={() => void session.saveDraft()}>
        {t('save_draft')}
      </Button>
      <Button size="sm" color="primary" isDisabled={sending || noRecipient} isLoading={sending} startContent={sending ? undefined : <Send className="h-4 w-4" aria-hidden />} onPress={() => void session.send()}>
        {t('send')}
      </Button>
    </footer>
  );
}

/**
 * The attach button, always disabled. Its hint is drawn by the page next to it: a `title` hint is
 * drawn by the browser at the system pointer, which need not be where the page got its pointer
 * events. A disabled button takes no pointer events, so its wrapper shows and hides the hint.
 */
function AttachButton() {
  const t = useTranslations('email_composer');
  const [hinted, setHinted] = useState(false);
  const hint = useId();
  return (
    <span className="relative inline-flex cursor-not-allowed" onPointerEnter={() => setHinted(true)} onPointerLeave={() => setHinted(false)}>
      <button type="button" disabled aria-label={t('attach_file')} aria-describedby={hinted ? hint : undefined} className="pointer-events-none rounded-md p-1.5 text-muted-foreground opacity-50">
        <Paperclip className="h-4 w-4" aria-hidden />
      </button>
      {hinted && (
        <span id={hint} role="tooltip" className="pointer-events-none absolute bottom-full left-0 z-10 mb-1 whitespace-nowrap rounded-md bg-foreground px-2 py-1 text-xs text-background shadow-md">
          {t('attach_file')}
        </span>
      )}
    </span>
  );
}
