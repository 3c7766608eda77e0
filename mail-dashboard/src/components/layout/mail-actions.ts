// Every message action of the mail screen, as plain functions over the stores. The shown message
// is the email store's `selectedEmail` at the moment an action runs.
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useUIStore } from '../../stores/ui-store';
import type { LocalHttpMailBackend, MessageTarget } from '../../lib/local-http-mail-backend';
import type { Email, Mailbox } from '../../lib/local-http-mail-map';
import type { EmailThread } from '../../lib/thread-utils';
import { daemonErrorText } from '../../lib/error-text';
import type { ComposedMessage } from '../email/composer-logic';
import { clearComposerRecord, keepQuickReply } from '../email/composer-recovery';
import { colorTagKeywords, fallbackFolder, nextEmailIndex, previousEmailIndex, type ComposerMode } from './mail-dashboard-logic';

/** What the actions need from the screen around them. */
export interface MailScreen {
  openComposer: (mode: ComposerMode) => void;
  closeComposer: () => void;
  showHelp: () => void;
  setConversation: (thread: EmailThread | null, emails: Email[], loading: boolean) => void;
  /** Shows why the message asked for could not be opened (null: nothing failed). */
  showOpenFailure?: (failure: OpenFailure | null) => void;
  /** Shows why an action on a message (delete, archive, star...) failed (null: clears it). */
  showActionFailure?: (failure: ActionFailure | null) => void;
  /** Who is signed in (the identity's `sub`), when known: what is kept for a reload is theirs. */
  signedInUser?: string;
}

/** An action on a message that the daemon did not carry out, and its words for why. */
export interface ActionFailure {
  kind: 'delete' | 'other';
  detail: string;
}

/** A message that could not be opened, and the daemon's words for why. */
export interface OpenFailure {
  email: Email;
  detail: string;
}

const emailStore = () => useEmailStore.getState();
const clientNow = (): LocalHttpMailBackend | null => useAuthStore.getState().client;
const mobile = () => useUIStore.getState().isMobile;

const folderOf = (m: Mailbox) => m.originalId ?? m.id;

/** The folder and account a message lives in: its own known mailbox, else the selected one. */
export function messageTarget(email: Pick<Email, 'mailboxIds'> | null | undefined, mailboxes: Mailbox[], selectedMailbox: string): MessageTarget {
  for (const key of Object.keys(email?.mailboxIds ?? {})) {
    const home = mailboxes.find((m) => m.id === key);
    if (home) return { folder: folderOf(home), account: home.accountId };
  }
  const selected = mailboxes.find((m) => m.id === selectedMailbox);
  return selected ? { folder: folderOf(selected), account: selected.accountId } : {};
}

export type MailActions = ReturnType<typeof createMailActions>;

/** The subject a quick reply to the message is sent with. */
export const quickReplySubject = (email: Pick<Email, 'subject'>) => `Re: ${email.subject || '(no subject)'}`;

/** The message an attachment belongs to, as the viewer and the conversation cards know it. */
export type AttachmentOwnerMessage = Pick<Email, 'id' | 'mailboxIds'>;

export function createMailActions(screen: MailScreen) {
  // Each open asks for a full message or conversation; only the latest open may show its answer.
  let openSeq = 0;
  // The message most recently asked to open while its full copy is still on the way: "next" and
  // "previous" count from it, so quick presses are never lost to a slow answer.
  let pendingId: string | null = null;
  // The message whose open failed last: shown worded in place of the viewer, and where keyboard
  // moves count from, until another message is opened or the screen moves on.
  let failedId: string | null = null;
  const showFailure = (failure: OpenFailure | null) => {
    failedId = failure?.email.id ?? null;
    screen.showOpenFailure?.(failure);
  };
  const forget = () => {
    openSeq++;
    pendingId = null;
    if (failedId !== null) showFailure(null);
  };

  // Every failed action is said on the screen, not only in the console: nothing changed.
  const failed = (kind: ActionFailure['kind'], err: unknown, fallback: string) => screen.showActionFailure?.({ kind, detail: daemonErrorText(err, fallback) });
  const starting = () => screen.showActionFailure?.(null);
  // A message being deleted or moved is not asked for again (a held Delete key repeats): the
  // repeat would only fail, the message being gone already. Nor is it marked read meanwhile (an
  // action from the list shows the message first, which starts its mark-as-read).
  const moving = new Set<string>();
  const onceFor = async (id: string, work: () => Promise<void>) => {
    if (moving.has(id)) return;
    moving.add(id);
    try {
      await work();
    } finally {
      moving.delete(id);
    }
  };

  /** Deletes one message once, however often it is asked for while the request runs. */
  const deleteOne = (client: LocalHttpMailBackend, email: Email) =>
    onceFor(email.id, async () => {
      starting();
      try {
        await emailStore().deleteEmail(client, email.id);
        emailStore().selectEmail(null);
      } catch (err) {
        console.error('Failed to delete email:', err);
        failed('delete', err, 'Failed to delete email');
      }
    });
  const reload = async (client: LocalHttpMailBackend) => {
    const { selectedMailbox } = emailStore();
    if (selectedMailbox) await emailStore().fetchEmails(client, selectedMailbox);
  };

  const openEmail = async (email: Email | null | undefined) => {
    const client = clientNow();
    if (!client || !email) return;
    const seq = ++openSeq;
    pendingId = email.id;
    if (failedId !== null) showFailure(null);
    const store = emailStore();
    const listed = store.emails.find((e) => e.id === email.id);
    if (mobile()) {
      // The message takes the place of a conversation opened before: what is shown is what keys act on.
      screen.setConversation(null, [], false);
      if (listed) store.selectEmail(listed);
      useUIStore.getState().setActiveView('viewer');
    }
    store.setLoadingEmail(true);
    try {
      const full = await client.getEmail(email.id, messageTarget(listed ?? email, store.mailboxes, store.selectedMailbox));
      // A message opened meanwhile wins; this answer is dropped.
      if (full && seq === openSeq) emailStore().selectEmail(listed ? { ...full, mailboxIds: listed.mailboxIds } : full);
    } catch (err) {
      console.error('Failed to fetch email content:', err);
      // Never the empty "choose a message" pane: say that this message could not be loaded.
      if (seq === openSeq && emailStore().selectedEmail?.id !== email.id) {
        emailStore().selectEmail(null);
        showFailure({ email: listed ?? email, detail: daemonErrorText(err, 'Failed to fetch email content') });
      }
    } finally {
      if (seq === openSeq) {
        pendingId = null;
        emailStore().setLoadingEmail(false);
      }
    }
  };

  const openConversation = async (thread: EmailThread) => {
    const client = clientNow();
    if (!client) return;
    const seq = ++openSeq;
    pendingId = null;
    if (failedId !== null) showFailure(null);
    const latest = thread.latestEmail;
    emailStore().selectEmail(latest);
    screen.setConversation(thread, [], true);
    useUIStore.getState().setActiveView('viewer');
    let emails: Email[];
    try {
      const store = emailStore();
      emails = await client.getThreadEmails(thread.threadId, messageTarget(latest, store.mailboxes, store.selectedMailbox));
      if (seq === openSeq) {
        const same = emails.find((e) => e.id === latest.id);
        if (same) emailStore().selectEmail(same);
      }
    } catch (err) {
      console.error('Failed to fetch thread emails:', err);
      emails = thread.emails;
    }
    if (seq === openSeq) screen.setConversation(thread, emails, false);
  };

  const back = () => {
    forget();
    screen.setConversation(null, [], false);
    emailStore().selectEmail(null);
    useUIStore.getState().setActiveView('list');
  };

  const shown = () => emailStore().selectedEmail;

  /** Where keyboard moves count from: the message still loading, else the shown one. */
  const countingFrom = (): string | undefined => {
    const { emails, selectedEmail } = emailStore();
    if (pendingId !== null && emails.some((e) => e.id === pendingId)) return pendingId;
    if (!selectedEmail && failedId !== null && emails.some((e) => e.id === failedId)) return failedId;
    return selectedEmail?.id;
  };

  const moveAway = async (kind: 'archive' | 'spam', given: Email | undefined, failure: string, reloadAfter: boolean) => {
    const client = clientNow();
    if (!client) return;
    if (given) emailStore().selectEmail(given);
    const id = given?.id ?? shown()?.id;
    if (!id) return;
    await onceFor(id, async () => {
      starting();
      try {
        const store = emailStore();
        const target = messageTarget(given ?? shown(), store.mailboxes, store.selectedMailbox);
        if (kind === 'archive') await client.archiveEmail(id, target);
        else await client.spamEmail(id, target);
        void emailStore().refreshCounts(client);
        if (shown()?.id === id) emailStore().selectEmail(null);
        if (reloadAfter) await reload(client);
      } catch (err) {
        console.error(failure, err);
        failed('other', err, failure);
      }
    });
  };

  // The daemon client always offers archive and spam; a client without them moves the message to
  // the first matching folder instead.
  const moveToFallback = async (kind: 'archive' | 'spam', given: Email | undefined, failure: string, options?: { reload?: boolean }) => {
    const reloadAfter = options?.reload !== false;
    const client = clientNow() as (LocalHttpMailBackend & { archiveEmail?: unknown; spamEmail?: unknown }) | null;
    if (!client) return;
    const offered = kind === 'archive' ? typeof client.archiveEmail === 'function' : typeof client.spamEmail === 'function';
    if (offered) return moveAway(kind, given, failure, reloadAfter);
    if (given) emailStore().selectEmail(given);
    const id = given?.id ?? shown()?.id;
    if (!id) return;
    const folder = fallbackFolder(emailStore().mailboxes, kind);
    if (!folder) return;
    starting();
    try {
      await emailStore().moveToMailbox(client, id, folder.id);
      if (shown()?.id === id) emailStore().selectEmail(null);
      if (reloadAfter) await reload(client);
    } catch (err) {
      console.error(failure, err);
      failed('other', err, failure);
    }
  };

  const composeAs = (mode: ComposerMode) => screen.openComposer(mode);

  const actions = {
    openEmail,
    openConversation,
    back,

    compose: (fromSidebar = false) => {
      if (!clientNow()) return;
      if (fromSidebar && mobile()) useUIStore.getState().setSidebarOpen(false);
      composeAs('compose');
    },
    /** Reply, reply all or forward the shown message (viewer, keyboard). */
    answerShown: (mode: Exclude<ComposerMode, 'compose'>) => {
      if (!clientNow() || !shown()) return;
      composeAs(mode);
    },
    /** Reply, reply all or forward a given message (list, conversation). */
    answer: (email: Email, mode: Exclude<ComposerMode, 'compose'>) => {
      if (!clientNow()) return;
      emailStore().selectEmail(email);
      composeAs(mode);
    },

    send: async (mail: ComposedMessage) => {
      const client = clientNow();
      if (!client) return;
      try {
        await emailStore().sendEmail(client, mail.to, mail.subject, mail.body, mail.cc, mail.bcc, mail.draftId, mail.identityId);
        screen.closeComposer();
      } catch (err) {
        console.error('Failed to send email:', err);
        throw err;
      }
    },
    saveDraft: async (mail: ComposedMessage): Promise<string> => {
      const client = clientNow();
      if (!client) return '';
      try {
        return await emailStore().saveDraft(client, mail.to, mail.subject, mail.body, { cc: mail.cc, bcc: mail.bcc, draftId: mail.draftId, identityId: mail.identityId });
      } catch (err) {
        console.error('Failed to save draft:', err);
        throw err;
      }
    },
    discardDraft: async (draftId: string) => {
      const client = clientNow();
      if (!client) return;
      try {
        // The store knows which folder holds the account's drafts.
        await emailStore().discardDraft(client, draftId);
      } catch (err) {
        console.error('Failed to discard draft:', err);
      }
    },

    deleteShown: async () => {
      const client = clientNow();
      const email = shown();
      if (!client || !email) return;
      await deleteOne(client, email);
    },
    deleteGiven: async (email: Email) => {
      const client = clientNow();
      if (!client) return;
      emailStore().selectEmail(email);
      await deleteOne(client, email);
    },
    /** Archives the given or the shown message; a batch passes reload false and reloads once itself. */
    archive: (given?: Email, options?: { reload?: boolean }) => moveToFallback('archive', given, 'Failed to archive email:', options),
    spam: (given?: Email, options?: { reload?: boolean }) => moveToFallback('spam', given, 'Failed to mark spam:', options),
    toggleStar: async (given?: Email) => {
      const client = clientNow();
      const id = given?.id ?? shown()?.id;
      if (!client || !id) return;
      starting();
      // The star's own outcome: the store's error field may hold any other work's failure by now.
      const error = await emailStore().toggleStar(client, id);
      if (error !== null) failed('other', error, 'Failed to toggle star');
    },
    markRead: async (id: string, read: boolean) => {
      const client = clientNow();
      if (!client || moving.has(id)) return;
      try {
        await emailStore().markAsRead(client, id, read);
      } catch (err) {
        // Also recorded by the store in its error field.
        failed('other', err, 'Failed to update email');
      }
    },
    setColorTag: async (id: string, color: string | null) => {
      const client = clientNow();
      if (!client) return;
      const listed = emailStore().emails.find((e) => e.id === id);
      if (!listed) return;
      const keywords = colorTagKeywords(listed.keywords, color);
      try {
        const update = (client as { updateEmailKeywords?: LocalHttpMailBackend['updateEmailKeywords'] }).updateEmailKeywords;
        if (typeof update !== 'function') throw new Error('The mail client cannot change keywords');
        const store = emailStore();
        await update.call(client, id, keywords, messageTarget(listed, store.mailboxes, store.selectedMailbox));
        if (shown()?.id === id) emailStore().selectEmail({ ...listed, keywords });
        await reload(client);
      } catch (err) {
        console.error('Failed to set color tag:', err);
      }
    },
    moveTo: async (id: string, mailboxId: string) => {
      const client = clientNow();
      if (!client) return;
      await onceFor(id, async () => {
        starting();
        try {
          await emailStore().moveToMailbox(client, id, mailboxId);
        } catch (err) {
          // Also recorded by the store in its error field.
          failed('other', err, 'Failed to move email');
        }
      });
    },
    cleanup: async () => {
      const client = clientNow();
      if (!client || typeof client.cleanupInbox !== 'function') return;
      try {
        const { archived } = await client.cleanupInbox('promotions', 50);
        void emailStore().refreshCounts(client);
        await reload(client);
        console.log('cleanup archived', archived);
      } catch (err) {
        console.error('cleanup failed', err);
      }
    },

    selectMailbox: async (id: string) => {
      const client = clientNow();
      forget();
      // A failed action concerned a message of the mailbox that is left.
      starting();
      const store = emailStore();
      store.selectMailbox(id);
      store.selectEmail(null);
      if (mobile()) {
        useUIStore.getState().setSidebarOpen(false);
        useUIStore.getState().setActiveView('list');
      }
      // Choosing a mailbox leaves a search: the mailbox shows its own list.
      if (store.searchQuery) store.setSearchQuery('');
      if (!client) return;
      await emailStore().fetchEmails(client, id);
    },
    search: async (query: string) => {
      const client = clientNow();
      if (client) await emailStore().searchEmails(client, query);
    },
    clearSearch: async () => {
      emailStore().setSearchQuery('');
      const client = clientNow();
      if (client) await reload(client);
    },
    /** Loads the list again after it failed: the mailboxes first when none could be listed. */
    retryList: async () => {
      const client = clientNow();
      if (!client) return;
      if (emailStore().mailboxes.length === 0) await emailStore().fetchMailboxes(client);
      const { searchQuery, selectedMailbox } = emailStore();
      if (searchQuery) await emailStore().searchEmails(client, searchQuery);
      else if (selectedMailbox) await emailStore().fetchEmails(client, selectedMailbox);
      else await emailStore().fetchEmails(client);
    },

    /** Saves an attachment of `owner` (the message whose attachment was clicked; the shown one when not given). */
    downloadAttachment: async (blobId: string, name: string, type: string, owner?: AttachmentOwnerMessage | null) => {
      const client = clientNow();
      if (!client || typeof client.downloadBlob !== 'function') return;
      const email = owner ?? shown();
      const store = emailStore();
      try {
        await client.downloadBlob(blobId, name, type, email ? { emailId: email.id, ...messageTarget(email, store.mailboxes, store.selectedMailbox) } : undefined);
      } catch (err) {
        console.error('Failed to download attachment:', err);
      }
    },
    quickReply: async (text: string) => {
      const client = clientNow();
      const email = shown();
      if (!client || !email) return;
      const to = email.from?.[0]?.email;
      if (!to) throw new Error('No sender email found');
      await emailStore().sendEmail(client, [to], quickReplySubject(email), text);
      await reload(client);
    },
    /** Keeps the quick reply being written to the shown message for a reload of the page. */
    keepQuickReply: (text: string) => {
      const email = shown();
      const to = email?.from?.[0]?.email;
      const account = clientNow()?.accountEmail || useAuthStore.getState().username || '';
      keepQuickReply(email && to && text !== '' ? { account, user: screen.signedInUser, answeredId: email.id, to, subject: quickReplySubject(email), text } : null);
    },

    /** Signs out once: the auth store asks the shell and tells the start-up gate to reload. */
    signOut: async () => {
      // What this window kept of an unsent message is not brought back for whoever signs in next.
      clearComposerRecord();
      keepQuickReply(null);
      try {
        await useAuthStore.getState().logout();
      } catch (err) {
        console.error('Failed to sign out:', err);
      }
    },

    // Keyboard.
    next: () => {
      const { emails } = emailStore();
      const at = nextEmailIndex(emails, countingFrom());
      if (at !== null) void openEmail(emails[at]);
    },
    previous: () => {
      const { emails } = emailStore();
      const at = previousEmailIndex(emails, countingFrom());
      if (at !== null) void openEmail(emails[at]);
    },
    close: () => {
      forget();
      emailStore().selectEmail(null);
      if (mobile()) useUIStore.getState().setActiveView('list');
    },
    deselectAll: () => emailStore().clearSelection(),
    selectAll: () => emailStore().selectAllEmails(),
    markShown: (read: boolean) => {
      const email = shown();
      if (email) void actions.markRead(email.id, read);
    },
    /** Focuses the sidebar's search field, inside the page's portal container when it has one. */
    focusSearch: (portalContainer: HTMLElement | null = null) => {
      const root: ParentNode = portalContainer ?? document;
      const field = root.querySelector<HTMLInputElement>('[data-search-input]') ?? document.querySelector<HTMLInputElement>('[data-search-input]');
      field?.focus();
      field?.select();
    },
    showHelp: () => screen.showHelp(),
    refresh: () => {
      const client = clientNow();
      if (client) void reload(client);
    },
    /** Expands or collapses the shown message's thread in the list; expanding fetches its messages. */
    toggleShownThread: () => {
      const email = shown();
      if (!email) return;
      const store = emailStore();
      const expanding = !store.expandedThreadIds.has(email.threadId);
      store.toggleThreadExpansion(email.threadId);
      const client = clientNow();
      if (expanding && client) void emailStore().fetchThreadEmails(client, email.threadId);
    },
  };
  return actions;
}

