import { create } from 'zustand';
import type { Email, Identity, ListResult, Mailbox } from '../lib/local-http-mail-map';
import type { DraftOptions, LocalHttpMailBackend, MessageTarget, StateChange } from '../lib/local-http-mail-backend';
import { isUnreachable, requestErrorText } from '../lib/error-text';
import { useAuthStore } from './auth-store';
import { getSettings } from './settings-store';

export interface Quota {
  used: number;
  total: number;
}

/** The part of the daemon client that the store uses. */
export type MailClient = Pick<
  LocalHttpMailBackend,
  | 'getAllMailboxes'
  | 'getIdentities'
  | 'getEmails'
  | 'getEmail'
  | 'getQuota'
  | 'sendEmail'
  | 'deleteEmail'
  | 'moveToTrash'
  | 'markAsRead'
  | 'toggleStar'
  | 'moveEmail'
  | 'searchEmails'
  | 'createDraft'
  | 'deleteDraft'
  | 'getAccountId'
  | 'batchMarkAsRead'
  | 'batchDeleteEmails'
  | 'batchMoveEmails'
  | 'getThreadEmails'
>;

/**
 * Drafts saved into the drafts list shown that its next quiet reload reads on top of the rows
 * shown (a save that replaced a listed draft adds none). They belong to that list: the mailbox, its
 * account and the signed-in client they were saved with.
 */
export interface SavedDrafts {
  mailbox: string;
  account: string | undefined;
  client: MailClient;
  ids: string[];
}

export interface EmailState {
  emails: Email[];
  mailboxes: Mailbox[];
  identities: Identity[];
  selectedEmail: Email | null;
  selectedMailbox: string;
  isLoading: boolean;
  isLoadingEmail: boolean;
  isLoadingMore: boolean;
  error: string | null;
  /** Why the list (a mailbox page or a search) could not be loaded; null when it loaded. */
  listError: string | null;
  /**
   * The list's failure is that the daemon could not be reached, and the list has not been asked
   * for again since: the next time the page reaches the daemon, it loads once more by itself.
   */
  listUnreachable: boolean;
  /** Why the next page of the list could not be loaded; null when it loaded or was not asked for. */
  moreError: string | null;
  searchQuery: string;
  quota: Quota | null;
  processingReadStatus: Set<string>;
  selectedEmailIds: Set<string>;
  hasMoreEmails: boolean;
  totalEmails: number;
  isPushConnected: boolean;
  lastPushUpdate: number | null;
  newEmailNotification: Email | null;
  expandedThreadIds: Set<string>;
  threadEmailsCache: Map<string, Email[]>;
  isLoadingThread: string | null;
  /** The drafts list that saves were made into, and the drafts its next quiet reload adds on top. */
  savedDrafts: SavedDrafts | null;

  setEmails: (emails: Email[]) => void;
  setMailboxes: (mailboxes: Mailbox[]) => void;
  selectEmail: (email: Email | null) => void;
  setLoading: (flag: boolean) => void;
  setLoadingEmail: (flag: boolean) => void;
  setError: (error: string | null) => void;
  setSearchQuery: (query: string) => void;
  setQuota: (quota: Quota | null) => void;
  setPushConnected: (flag: boolean) => void;
  handleNewEmailNotification: (email: Email) => void;
  clearNewEmailNotification: () => void;

  selectMailbox: (id: string) => void;
  toggleEmailSelection: (id: string) => void;
  selectAllEmails: () => void;
  clearSelection: () => void;
  toggleThreadExpansion: (threadId: string) => void;
  collapseAllThreads: () => void;
  updateThreadCache: (threadId: string, emails: Email[]) => void;

  fetchMailboxes: (client: MailClient) => Promise<void>;
  fetchIdentities: (client: MailClient) => Promise<void>;
  fetchEmails: (client: MailClient, mailboxId?: string) => Promise<void>;
  loadMoreEmails: (client: MailClient) => Promise<void>;
  fetchEmailContent: (client: MailClient, id: string) => Promise<Email | null>;
  fetchQuota: (client: MailClient) => Promise<void>;
  sendEmail: (client: MailClient, to: string[], subject: string, body: string, cc?: string[], bcc?: string[], draftId?: string, identityId?: string) => Promise<void>;
  deleteEmail: (client: MailClient, id: string) => Promise<void>;
  markAsRead: (client: MailClient, id: string, seen: boolean) => Promise<void>;
  moveToMailbox: (client: MailClient, id: string, targetMailboxId: string) => Promise<void>;
  searchEmails: (client: MailClient, query: string) => Promise<void>;
  /** Resolves to why the daemon refused it, or null: the caller's own result, not the shared `error`. */
  toggleStar: (client: MailClient, id: string) => Promise<string | null>;
  saveDraft: (client: MailClient, to: string[], subject: string, body: string, options?: DraftOptions) => Promise<string>;
  discardDraft: (client: MailClient, draftId: string) => Promise<void>;
  /** The batch actions resolve to why the daemon refused them, or null (as `toggleStar`). */
  batchMarkAsRead: (client: MailClient, seen: boolean) => Promise<string | null>;
  batchDelete: (client: MailClient) => Promise<string | null>;
  batchMoveToMailbox: (client: MailClient, targetMailboxId: string) => Promise<string | null>;
  handleStateChange: (notice: StateChange, client: MailClient) => Promise<void>;
  refreshCurrentMailbox: (client: MailClient) => Promise<void>;
  fetchThreadEmails: (client: MailClient, threadId: string) => Promise<Email[]>;
  /**
   * Asks for the mailbox list again, quietly (no loading state, failures only logged), so that the
   * counts follow what the daemon now holds. Calls made while one runs are answered by one more
   * refresh after it, so a burst of actions costs at most two.
   */
  refreshCounts: (client: MailClient) => Promise<void>;
  /**
   * The page reached the daemon (its session check or inbox poll got an answer): a list that
   * failed because the daemon could not be reached loads again, quietly, once.
   */
  daemonReached: (client: MailClient) => Promise<void>;
}

/** Whether the client is the signed-in one the page works with now (none after a sign-out). */
const isCurrentClient = (client: MailClient) => useAuthStore.getState().client === client;

/**
 * Runs `work` for the signed-in client, one run at a time: calls made while one runs are answered
 * by one more run after it, with the client that asked last, so a burst of calls costs at most two.
 */
function oneAtATime(work: (client: MailClient) => Promise<void>): (client: MailClient) => Promise<void> {
  let running: Promise<void> | null = null;
  let next: MailClient | null = null;
  return (client) => {
    next = client;
    if (running) return running;
    let ended = false;
    const run = (async () => {
      try {
        for (let asked: MailClient | null = next; asked !== null; asked = next) {
          next = null;
          if (isCurrentClient(asked)) await work(asked);
        }
      } finally {
        // Cleared in the same step that found no call waiting, so a call from here on starts a
        // new run instead of being handed this one's ending.
        ended = true;
        running = null;
      }
    })();
    if (!ended) running = run;
    return run;
  };
}

/**
 * Notes who is signed in now; the check it returns tells whether someone else (or nobody, after
 * a sign-out) is signed in since. An answer asked for before that belongs to the previous account:
 * put into the emptied store, it would show that account's folders or mail (or a failure of it)
 * and keep the next client's first load from running.
 */
const signedInChange = () => {
  const asked = useAuthStore.getState().client;
  return () => useAuthStore.getState().client !== asked;
};

/** The most rows the daemon lists for one request. */
const LARGEST_PAGE = 500;

const messageOf = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);
const isRead = (email: Email) => email.keywords?.$seen === true;
const folderOf = (mailbox: Mailbox) => mailbox.originalId ?? mailbox.id;

type CountDelta = { total: number; unread: number };

/** Applies per-mailbox count changes; a lowered count never goes below 0. */
function adjustCounts(mailboxes: Mailbox[], deltas: Map<string, CountDelta>): Mailbox[] {
  if (deltas.size === 0) return mailboxes;
  return mailboxes.map((m) => {
    const d = deltas.get(m.id);
    if (!d || (d.total === 0 && d.unread === 0)) return m;
    return {
      ...m,
      totalEmails: Math.max(0, m.totalEmails + d.total),
      totalThreads: Math.max(0, m.totalThreads + d.total),
      unreadEmails: Math.max(0, m.unreadEmails + d.unread),
      unreadThreads: Math.max(0, m.unreadThreads + d.unread),
    };
  });
}

function addDelta(deltas: Map<string, CountDelta>, id: string, total: number, unread: number): void {
  const d = deltas.get(id) ?? { total: 0, unread: 0 };
  d.total += total;
  d.unread += unread;
  deltas.set(id, d);
}

/** Files listed messages under the page's id of the mailbox they were listed for. */
function fileUnder(emails: Email[], mailbox: Mailbox | undefined): Email[] {
  if (!mailbox || mailbox.id === folderOf(mailbox)) return emails;
  return emails.map((e) => fileOneUnder(e, mailbox));
}

function fileOneUnder(email: Email, mailbox: Mailbox | undefined): Email {
  if (!mailbox || mailbox.id === folderOf(mailbox)) return email;
  return { ...email, mailboxIds: { [mailbox.id]: true } };
}

function replaceEmail(emails: Email[], index: number, email: Email): Email[] {
  const next = emails.slice();
  next[index] = email;
  return next;
}

/** The store's data before anything is loaded (fresh sets and maps on every call). */
export function emptyEmailState() {
  return {
    emails: [],
    mailboxes: [],
    identities: [],
    selectedEmail: null,
    selectedMailbox: '',
    isLoading: false,
    isLoadingEmail: false,
    isLoadingMore: false,
    error: null,
    listError: null,
    listUnreachable: false,
    moreError: null,
    searchQuery: '',
    quota: null,
    processingReadStatus: new Set(),
    selectedEmailIds: new Set(),
    hasMoreEmails: false,
    totalEmails: 0,
    isPushConnected: false,
    lastPushUpdate: null,
    newEmailNotification: null,
    expandedThreadIds: new Set(),
    threadEmailsCache: new Map(),
    isLoadingThread: null,
    savedDrafts: null,
  } satisfies Partial<EmailState>;
}

export const useEmailStore = create<EmailState>()((set, get) => {
  const mailboxById = (id: string) => get().mailboxes.find((m) => m.id === id);
  const selected = () => mailboxById(get().selectedMailbox);
  const selectedAccount = () => selected()?.accountId;
  const selectedFolder = () => {
    const m = selected();
    return m ? folderOf(m) : get().selectedMailbox;
  };
  const pageSize = () => getSettings().emailsPerPage;

  /** The mailbox record that holds a message: the first of its mailboxes that the store knows. */
  const homeOf = (email: Email): Mailbox | undefined => {
    for (const key of Object.keys(email.mailboxIds ?? {})) {
      const m = mailboxById(key);
      if (m) return m;
    }
    return undefined;
  };

  /** The folder and account that a message action must name for this message. */
  const targetOf = (email: Email | undefined): MessageTarget => {
    const home = email ? homeOf(email) : undefined;
    if (home) return { folder: folderOf(home), account: home.accountId };
    const key = email ? Object.keys(email.mailboxIds ?? {})[0] : undefined;
    if (key) return { folder: key, account: selectedAccount() };
    const m = selected();
    return m ? { folder: folderOf(m), account: m.accountId } : {};
  };

  const accountOf = (email: Email | undefined): string | undefined => (email && homeOf(email)?.accountId) ?? selectedAccount();

  const roleMailbox = (role: string, account: string | undefined): Mailbox | undefined =>
    get().mailboxes.find((m) => m.role === role && (account !== undefined ? m.accountId === account : m.isShared !== true));

  /** The list and shown message with one message changed; `index` is its place in the list, if known. */
  const changedEmail = (id: string, change: (e: Email) => Email, index = get().emails.findIndex((e) => e.id === id)): Partial<EmailState> => {
    const { emails, selectedEmail } = get();
    const patch: Partial<EmailState> = {};
    if (index >= 0 && emails[index]?.id === id) patch.emails = replaceEmail(emails, index, change(emails[index]));
    if (selectedEmail?.id === id) patch.selectedEmail = change(selectedEmail);
    return patch;
  };

  /** The list without the given messages; its total goes down by the rows that left, as the tree's counts do. */
  const removeEmails = (ids: Set<string>): Partial<EmailState> => {
    const { emails, selectedEmail, totalEmails } = get();
    const kept = emails.filter((e) => !ids.has(e.id));
    const patch: Partial<EmailState> = { emails: kept, totalEmails: Math.max(0, totalEmails - (emails.length - kept.length)) };
    if (selectedEmail && ids.has(selectedEmail.id)) patch.selectedEmail = null;
    return patch;
  };

  /** Deletes a saved draft from the account's drafts mailbox (found by its role) and drops it from the list. */
  const removeDraft = async (client: MailClient, draftId: string): Promise<void> => {
    const account = selectedAccount() ?? (client.getAccountId() || undefined);
    const drafts = roleMailbox('drafts', account);
    await client.deleteDraft(draftId, drafts ? { folder: folderOf(drafts), account: drafts.accountId } : { account });
    const listed = get().emails.find((e) => e.id === draftId && (!drafts || Object.keys(e.mailboxIds).includes(drafts.id)));
    if (!listed) return;
    const deltas = new Map<string, CountDelta>();
    for (const key of Object.keys(listed.mailboxIds ?? {})) addDelta(deltas, key, -1, isRead(listed) ? 0 : -1);
    set({ mailboxes: adjustCounts(get().mailboxes, deltas), ...removeEmails(new Set([draftId])) });
  };

  /** The selected messages in order of selection, with each one's folder and account. */
  const selection = () => {
    const ids = [...get().selectedEmailIds];
    const byId = new Map(get().emails.map((e) => [e.id, e]));
    const targets = Object.fromEntries(ids.map((id) => [id, targetOf(byId.get(id))]));
    return { ids, byId, targets };
  };

  /** The cached thread lists with the read flag of the given messages set as the daemon now has it. */
  const cacheWithSeen = (ids: Set<string>, seen: boolean): Map<string, Email[]> | undefined => {
    const cache = get().threadEmailsCache;
    let next: Map<string, Email[]> | undefined;
    for (const [threadId, list] of cache) {
      if (!list.some((e) => ids.has(e.id) && isRead(e) !== seen)) continue;
      next ??= new Map(cache);
      next.set(
        threadId,
        list.map((e) => (ids.has(e.id) ? { ...e, keywords: { ...e.keywords, $seen: seen } } : e)),
      );
    }
    return next;
  };

  // Quiet count refresh.
  const countsOnce = async (client: MailClient) => {
    try {
      const mailboxes = await client.getAllMailboxes();
      // The answer belongs to the signed-in client that asked: after a sign-out, or with another
      // client current, it would put another account's folders back.
      if (!isCurrentClient(client) || mailboxes.length === 0) return;
      const { selectedMailbox, searchQuery, totalEmails } = get();
      const shown = searchQuery === '' ? mailboxes.find((m) => m.id === selectedMailbox) : undefined;
      // The list's heading counts the shown mailbox as the tree does.
      set(shown && shown.totalEmails !== 0 && shown.totalEmails !== totalEmails ? { mailboxes, totalEmails: shown.totalEmails } : { mailboxes });
    } catch (err) {
      console.error('Failed to refresh mailbox counts:', err);
    }
  };
  const refreshCounts = oneAtATime(countsOnce);
  const afterChange = (client: MailClient) => void get().refreshCounts(client);
  /** Records an action's failure in the shared `error` (as always) and hands it to the caller. */
  const failed = (message: string, patch: Partial<EmailState> = {}): string => {
    set({ ...patch, error: message });
    return message;
  };

  const stillShowing = (mailboxId: string, query: string) => get().selectedMailbox === mailboxId && get().searchQuery === query;

  /**
   * The shown list again from its top (the search again while one is shown), without a loading
   * state, so the rows stay in place until the answer replaces them; failures are only logged.
   * `rows`: how many rows to read at least; never less than a page. `announce`: a new message on
   * top is announced as new mail. `sayFailure`: a failure replaces the list's shown failure, so
   * that it names this load's cause. Resolves to whether the answer was put into the list.
   */
  const listQuietly = async (client: MailClient, announce: boolean, rows = 0, sayFailure = false): Promise<boolean> => {
    const { selectedMailbox, searchQuery } = get();
    if (!selectedMailbox) return false;
    const mailbox = selected();
    const folder = selectedFolder();
    const account = selectedAccount();
    // The daemon lists whole pages of the asked size (a search takes any offset): equal requests,
    // each within the largest page it gives, line up with its pages.
    const wanted = Math.max(pageSize(), rows);
    const requests = Math.ceil(wanted / LARGEST_PAGE);
    const limit = Math.ceil(wanted / requests);
    // An active search keeps showing search results: run it again rather than listing the mailbox.
    const ask = (offset: number) => (searchQuery ? client.searchEmails(searchQuery, folder, account, limit, offset) : client.getEmails(folder, account, limit, offset));
    try {
      let result = await ask(0);
      const emails = result.emails.slice();
      const known = new Set(emails.map((e) => e.id));
      for (let n = 1; n < requests && result.hasMore && stillShowing(selectedMailbox, searchQuery); n += 1) {
        result = await ask(n * limit);
        // Rows that moved down between two requests are listed once.
        for (const e of result.emails) {
          if (known.has(e.id)) continue;
          known.add(e.id);
          emails.push(e);
        }
      }
      if (!stillShowing(selectedMailbox, searchQuery)) return false;
      // Equal requests may read a few rows past the wanted ones: those wait for the next page.
      const kept = emails.length > wanted ? emails.slice(0, wanted) : emails;
      const first = kept[0];
      const patch: Partial<EmailState> = {
        emails: fileUnder(kept, mailbox),
        hasMoreEmails: result.hasMore || kept.length < emails.length,
        totalEmails: result.total,
        listError: null,
        listUnreachable: false,
        moreError: null,
      };
      if (announce && !searchQuery && first && first.id !== get().emails[0]?.id) patch.newEmailNotification = fileOneUnder(first, mailbox);
      set(patch);
      return true;
    } catch (err) {
      console.error('Failed to refresh current mailbox:', err);
      if (sayFailure && stillShowing(selectedMailbox, searchQuery) && get().listError !== null) {
        set({ listError: requestErrorText(err, searchQuery ? 'Failed to search emails' : 'Failed to fetch emails') });
      }
      return false;
    }
  };

  // After the page saved a draft into the drafts mailbox shown: that list again, quietly, while
  // it is still the one shown. The draft is the page's own, no new mail to announce. The list is
  // read as far as the reader has loaded it, plus the rows the saves added on top, so no loaded
  // row drops off its end and the place the reader scrolled to stays.
  /** The saved drafts of the list shown now, with this client; none when they belong to another. */
  const savedDraftsShown = (client: MailClient): SavedDrafts | null => {
    const saved = get().savedDrafts;
    return saved && saved.mailbox === get().selectedMailbox && saved.account === selectedAccount() && saved.client === client ? saved : null;
  };
  const relistDrafts = oneAtATime(async (client) => {
    const saved = savedDraftsShown(client);
    if (!saved) return;
    const { emails } = get();
    const listed = new Set(emails.map((e) => e.id));
    const added = saved.ids.filter((id) => !listed.has(id)).length;
    if (!(await listQuietly(client, false, emails.length + added))) return;
    // Saves made meanwhile are counted by the run after this one.
    const now = savedDraftsShown(client);
    if (now) set({ savedDrafts: { ...now, ids: now.ids.filter((id) => !saved.ids.includes(id)) } });
  });
  /** Whether the list shown is the drafts mailbox of `account`. */
  const showsDraftsOf = (account: string) => {
    const m = selected();
    return m?.role === 'drafts' && (m.accountId === undefined || m.accountId === account);
  };

  return {
    ...emptyEmailState(),

    setEmails: (emails) => set({ emails }),
    setMailboxes: (mailboxes) => set({ mailboxes }),
    selectEmail: (selectedEmail) => set({ selectedEmail }),
    setLoading: (isLoading) => set({ isLoading }),
    setLoadingEmail: (isLoadingEmail) => set({ isLoadingEmail }),
    setError: (error) => set({ error }),
    setSearchQuery: (searchQuery) => set({ searchQuery }),
    setQuota: (quota) => set({ quota }),
    setPushConnected: (isPushConnected) => set({ isPushConnected }),
    handleNewEmailNotification: (newEmailNotification) => set({ newEmailNotification }),
    clearNewEmailNotification: () => set({ newEmailNotification: null }),

    selectMailbox: (id) =>
      set({
        selectedMailbox: id,
        selectedEmail: null,
        selectedEmailIds: new Set(),
        expandedThreadIds: new Set(),
        threadEmailsCache: new Map(),
        isLoadingThread: null,
        savedDrafts: null,
      }),
    toggleEmailSelection: (id) => {
      const next = new Set(get().selectedEmailIds);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      set({ selectedEmailIds: next });
    },
    selectAllEmails: () => set({ selectedEmailIds: new Set(get().emails.map((e) => e.id)) }),
    clearSelection: () => set({ selectedEmailIds: new Set() }),
    toggleThreadExpansion: (threadId) => {
      const next = new Set(get().expandedThreadIds);
      if (next.has(threadId)) next.delete(threadId);
      else next.add(threadId);
      set({ expandedThreadIds: next });
    },
    collapseAllThreads: () => set({ expandedThreadIds: new Set(), isLoadingThread: null }),
    updateThreadCache: (threadId, emails) => {
      const next = new Map(get().threadEmailsCache);
      next.set(threadId, emails);
      set({ threadEmailsCache: next });
    },

    fetchMailboxes: async (client) => {
      set({ isLoading: true, error: null });
      const changed = signedInChange();
      try {
        const mailboxes = await client.getAllMailboxes();
        if (changed()) return;
        if (get().selectedMailbox !== '') {
          set({ mailboxes, isLoading: false });
          return;
        }
        const stored = typeof localStorage === 'undefined' ? null : localStorage.getItem('expandedMailboxes');
        if (stored !== null) {
          try {
            const parsed: unknown = JSON.parse(stored);
            if (!Array.isArray(parsed)) throw new Error('expandedMailboxes is not a list');
            const expanded = new Set(parsed.map(String));
            const pick = mailboxes.find(
              (m) => m.role === 'inbox' && (expanded.has(m.id) || (m.accountId !== undefined && m.accountId !== '' && expanded.has(`account-root-${m.accountId}`))),
            );
            if (pick) {
              set({ mailboxes, selectedMailbox: pick.id, isLoading: false });
              return;
            }
          } catch (err) {
            console.error('Failed to parse expandedMailboxes for auto-selection', err);
          }
        }
        const inbox = mailboxes.find((m) => m.role === 'inbox' && m.isShared !== true);
        set(inbox ? { mailboxes, selectedMailbox: inbox.id, isLoading: false } : { mailboxes, isLoading: false });
      } catch (err) {
        if (!changed()) set({ error: messageOf(err, 'Failed to fetch mailboxes'), isLoading: false });
      }
    },

    fetchIdentities: async (client) => {
      const changed = signedInChange();
      try {
        const identities = await client.getIdentities();
        if (!changed()) set({ identities });
      } catch (err) {
        console.error('Failed to fetch identities', err);
      }
    },

    fetchEmails: async (client, mailboxId) => {
      const target = mailboxId ?? get().selectedMailbox;
      set({ isLoading: true, error: null, listError: null, listUnreachable: false, moreError: null });
      const mailbox = mailboxById(target);
      const limit = pageSize();
      const changed = signedInChange();
      try {
        const result = await client.getEmails(mailbox ? folderOf(mailbox) : target, mailbox?.accountId, limit, 0);
        if (get().selectedMailbox !== target || changed()) {
          console.log(`[EmailStore] Ignoring stale fetch result for ${target} (current: ${get().selectedMailbox})`);
          return;
        }
        const total = result.total !== 0 ? result.total : mailbox && mailbox.totalEmails !== 0 ? mailbox.totalEmails : result.emails.length;
        set({ emails: fileUnder(result.emails, mailbox), hasMoreEmails: result.hasMore, totalEmails: total, isLoading: false });
      } catch (err) {
        if (get().selectedMailbox !== target || changed()) {
          console.log(`[EmailStore] Ignoring stale fetch error for ${target}`);
          return;
        }
        console.error('Failed to fetch emails:', err);
        set({
          error: messageOf(err, 'Failed to fetch emails'),
          listError: requestErrorText(err, 'Failed to fetch emails'),
          listUnreachable: isUnreachable(err),
          isLoading: false,
          emails: [],
          hasMoreEmails: false,
          totalEmails: 0,
        });
      }
    },

    loadMoreEmails: async (client) => {
      const { isLoadingMore, hasMoreEmails, searchQuery, selectedMailbox } = get();
      if (isLoadingMore || !hasMoreEmails) return;
      set({ isLoadingMore: true, error: null, moreError: null });
      const mailbox = selected();
      const limit = pageSize();
      // The daemon pages by whole pages. Start at the page holding the first row not listed yet
      // (rows deleted or moved away no longer count), skip rows already listed, and when that
      // page was only partly new, go on to the next one.
      // Without a known mailbox record there is nothing to tell moved rows apart: every listed row counts.
      let offset = mailbox
        ? get().emails.filter((e) => e.mailboxIds?.[selectedMailbox] || e.mailboxIds?.[folderOf(mailbox)]).length
        : get().emails.length;
      const known = new Set(get().emails.map((e) => e.id));
      const fresh: Email[] = [];
      try {
        let result: ListResult;
        for (let round = 0; ; round += 1) {
          result = searchQuery
            ? await client.searchEmails(searchQuery, selectedFolder(), selectedAccount(), limit, offset)
            : await client.getEmails(selectedFolder(), selectedAccount(), limit, offset);
          if (!stillShowing(selectedMailbox, searchQuery)) {
            set({ isLoadingMore: false });
            return;
          }
          for (const e of fileUnder(result.emails, mailbox)) {
            if (!known.has(e.id)) {
              known.add(e.id);
              fresh.push(e);
            }
          }
          if (round > 0 || offset % limit === 0 || !result.hasMore) break;
          offset = (Math.floor(offset / limit) + 1) * limit;
        }
        const current = get().emails;
        const listed = new Set(current.map((e) => e.id));
        const added = fresh.filter((e) => !listed.has(e.id));
        set({ emails: added.length > 0 ? current.concat(added) : current, hasMoreEmails: result.hasMore, totalEmails: result.total, isLoadingMore: false });
      } catch (err) {
        console.error('Failed to load more emails:', err);
        const shown = stillShowing(selectedMailbox, searchQuery);
        set({ error: messageOf(err, 'Failed to load more emails'), isLoadingMore: false, moreError: shown ? requestErrorText(err, 'Failed to load more emails') : null });
      }
    },

    fetchEmailContent: async (client, id) => {
      const known = get().emails.find((e) => e.id === id) ?? (get().selectedEmail?.id === id ? get().selectedEmail! : undefined);
      const target = targetOf(known);
      try {
        const email = await client.getEmail(id, target);
        if (!email) return null;
        const filed = fileOneUnder(email, known ? homeOf(known) : selected());
        set({ selectedEmail: filed });
        return filed;
      } catch (err) {
        set({ error: messageOf(err, 'Failed to fetch email content') });
        return null;
      }
    },

    fetchQuota: async (client) => {
      const changed = signedInChange();
      try {
        const quota = await client.getQuota();
        if (!changed()) set({ quota });
      } catch {
        // Storage use is informational only.
      }
    },

    sendEmail: async (client, to, subject, body, cc, bcc, draftId, identityId) => {
      set({ isLoading: true, error: null });
      try {
        await client.sendEmail(to, subject, body, cc, bcc, undefined, identityId);
      } catch (err) {
        set({ error: messageOf(err, 'Failed to send email'), isLoading: false });
        throw err;
      }
      if (draftId) {
        // The message went out; a draft left behind is only clutter, so a failed clean-up is not a send failure.
        await removeDraft(client, draftId).catch((err: unknown) => console.error('[EmailStore] Failed to remove sent draft:', err));
      }
      afterChange(client);
      await get().fetchEmails(client);
      set({ isLoading: false });
    },

    deleteEmail: async (client, id) => {
      const email = get().emails.find((e) => e.id === id);
      if (!email) return;
      const unread = isRead(email) ? 0 : 1;
      const target = targetOf(email);
      const sources = Object.keys(email.mailboxIds ?? {});
      const home = homeOf(email);
      const trash = getSettings().deleteAction === 'trash' ? roleMailbox('trash', accountOf(email)) : undefined;
      // A message already in the trash is deleted for good.
      const toTrash = trash !== undefined && home?.id !== trash.id && !sources.includes(trash.id);
      try {
        if (toTrash) await client.moveToTrash(id, folderOf(trash), target);
        else await client.deleteEmail(id, target);
      } catch (err) {
        set({ error: messageOf(err, 'Failed to delete email') });
        throw err;
      }
      const deltas = new Map<string, CountDelta>();
      for (const key of sources) addDelta(deltas, key, -1, -unread);
      if (toTrash && sources.length > 0) addDelta(deltas, trash.id, 1, unread);
      set({ mailboxes: adjustCounts(get().mailboxes, deltas), ...removeEmails(new Set([id])) });
      afterChange(client);
    },

    markAsRead: async (client, id, seen) => {
      const key = `${id}-${seen ? 'true' : 'false'}`;
      if (get().processingReadStatus.has(key)) return;
      const email = get().emails.find((e) => e.id === id);
      if (!email || isRead(email) === seen) return;
      set({ processingReadStatus: new Set(get().processingReadStatus).add(key) });
      const dropKey = () => {
        const next = new Set(get().processingReadStatus);
        next.delete(key);
        return next;
      };
      try {
        await client.markAsRead(id, seen, targetOf(email));
      } catch (err) {
        set({ processingReadStatus: dropKey(), error: messageOf(err, 'Failed to update email') });
        throw err;
      }
      const index = get().emails.findIndex((e) => e.id === id);
      const now = get().emails[index];
      if (!now || isRead(now) === seen) {
        set({ processingReadStatus: dropKey() });
        afterChange(client);
        return;
      }
      const deltas = new Map<string, CountDelta>();
      for (const box of Object.keys(now.mailboxIds ?? {})) addDelta(deltas, box, 0, seen ? -1 : 1);
      const cache = cacheWithSeen(new Set([id]), seen);
      set({
        processingReadStatus: dropKey(),
        mailboxes: adjustCounts(get().mailboxes, deltas),
        ...changedEmail(id, (e) => ({ ...e, keywords: { ...e.keywords, $seen: seen } }), index),
        ...(cache ? { threadEmailsCache: cache } : {}),
      });
      afterChange(client);
    },

    moveToMailbox: async (client, id, targetMailboxId) => {
      const email = get().emails.find((e) => e.id === id);
      if (!email) return;
      const unread = isRead(email) ? 0 : 1;
      const sources = Object.keys(email.mailboxIds ?? {});
      const destination = mailboxById(targetMailboxId);
      try {
        await client.moveEmail(id, destination ? folderOf(destination) : targetMailboxId, targetOf(email));
      } catch (err) {
        set({ error: messageOf(err, 'Failed to move email') });
        throw err;
      }
      const deltas = new Map<string, CountDelta>();
      for (const key of sources) addDelta(deltas, key, -1, -unread);
      if (!sources.includes(targetMailboxId)) addDelta(deltas, targetMailboxId, 1, unread);
      set({ mailboxes: adjustCounts(get().mailboxes, deltas), ...changedEmail(id, (e) => ({ ...e, mailboxIds: { [targetMailboxId]: true } })) });
      afterChange(client);
    },

    searchEmails: async (client, query) => {
      const mailboxId = get().selectedMailbox;
      set({ isLoading: true, error: null, listError: null, listUnreachable: false, moreError: null, searchQuery: query, emails: [], hasMoreEmails: false, totalEmails: 0 });
      const limit = pageSize();
      try {
        const result = await client.searchEmails(query, selectedFolder(), selectedAccount(), limit, 0);
        if (!stillShowing(mailboxId, query)) {
          if (get().selectedMailbox === mailboxId && get().searchQuery === '') set({ isLoading: false });
          return;
        }
        set({ emails: fileUnder(result.emails, selected()), hasMoreEmails: result.hasMore, totalEmails: result.total, isLoading: false });
      } catch (err) {
        if (!stillShowing(mailboxId, query)) return;
        set({
          error: messageOf(err, 'Failed to search emails'),
          listError: requestErrorText(err, 'Failed to search emails'),
          listUnreachable: isUnreachable(err),
          isLoading: false,
          emails: [],
          hasMoreEmails: false,
          totalEmails: 0,
        });
      }
    },

    toggleStar: async (client, id) => {
      const email = get().emails.find((e) => e.id === id);
      if (!email) return null;
      const flagged = email.keywords?.$flagged !== true;
      try {
        await client.toggleStar(id, flagged, targetOf(email));
      } catch (err) {
        return failed(messageOf(err, 'Failed to toggle star'));
      }
      set(changedEmail(id, (e) => ({ ...e, keywords: { ...e.keywords, $flagged: flagged } })));
      // A star changes what the account's starred and important folders hold and count.
      afterChange(client);
      return null;
    },

    saveDraft: async (client, to, subject, body, options = {}) => {
      set({ error: null });
      let accountId = client.getAccountId();
      if (options.identityId?.includes(':')) accountId = options.identityId.slice(0, options.identityId.indexOf(':'));
      else if (selectedAccount()) accountId = selectedAccount()!;
      try {
        const id = await client.createDraft(to, subject, body, { ...options, accountId });
        console.log(`[EmailStore] Draft saved: ${id}`);
        afterChange(client);
        // A new or changed draft is a row of the drafts list, when that is the list shown.
        if (showsDraftsOf(accountId)) {
          // Drafts saved into another list, or with another client, are that list's own.
          const earlier = savedDraftsShown(client)?.ids ?? [];
          const replaced = options.draftId !== undefined && get().emails.some((e) => e.id === options.draftId);
          const ids = replaced || earlier.includes(id) ? earlier : [...earlier, id];
          set({ savedDrafts: { mailbox: get().selectedMailbox, account: selectedAccount(), client, ids } });
          void relistDrafts(client);
        }
        return id;
      } catch (err) {
        set({ error: messageOf(err, 'Failed to save draft') });
        throw err;
      }
    },

    discardDraft: async (client, draftId) => {
      try {
        await removeDraft(client, draftId);
      } catch (err) {
        set({ error: messageOf(err, 'Failed to discard draft') });
        throw err;
      }
      afterChange(client);
    },

    batchMarkAsRead: async (client, seen) => {
      const { ids, targets } = selection();
      if (ids.length === 0) return null;
      set({ isLoading: true, error: null });
      try {
        await client.batchMarkAsRead(ids, seen, targets);
      } catch (err) {
        return failed(messageOf(err, 'Failed to update emails'), { isLoading: false });
      }
      const chosen = new Set(ids);
      const deltas = new Map<string, CountDelta>();
      const emails = get().emails.map((e) => {
        if (!chosen.has(e.id)) return e;
        if (isRead(e) !== seen) for (const key of Object.keys(e.mailboxIds ?? {})) addDelta(deltas, key, 0, seen ? -1 : 1);
        return { ...e, keywords: { ...e.keywords, $seen: seen } };
      });
      const cache = cacheWithSeen(chosen, seen);
      set({ emails, mailboxes: adjustCounts(get().mailboxes, deltas), selectedEmailIds: new Set(), isLoading: false, ...(cache ? { threadEmailsCache: cache } : {}) });
      afterChange(client);
      return null;
    },

    batchDelete: async (client) => {
      const { ids, byId, targets } = selection();
      if (ids.length === 0) return null;
      set({ isLoading: true, error: null });
      const toTrash = new Map<Mailbox, string[]>();
      const forGood: string[] = [];
      const useTrash = getSettings().deleteAction === 'trash';
      for (const id of ids) {
        const email = byId.get(id);
        const trash = useTrash ? roleMailbox('trash', accountOf(email)) : undefined;
        if (trash && email && !Object.keys(email.mailboxIds ?? {}).includes(trash.id)) toTrash.set(trash, [...(toTrash.get(trash) ?? []), id]);
        else forGood.push(id);
      }
      try {
        for (const [trash, group] of toTrash) await client.batchMoveEmails(group, folderOf(trash), targets);
        if (forGood.length > 0) await client.batchDeleteEmails(forGood, targets);
      } catch (err) {
        return failed(messageOf(err, 'Failed to delete emails'), { isLoading: false });
      }
      const removed = new Set(ids);
      const deltas = new Map<string, CountDelta>();
      for (const e of get().emails) {
        if (!removed.has(e.id)) continue;
        const unread = isRead(e) ? 0 : 1;
        for (const key of Object.keys(e.mailboxIds ?? {})) addDelta(deltas, key, -1, -unread);
      }
      for (const [trash, group] of toTrash) {
        for (const id of group) {
          const e = byId.get(id);
          if (e && Object.keys(e.mailboxIds ?? {}).length > 0) addDelta(deltas, trash.id, 1, isRead(e) ? 0 : 1);
        }
      }
      set({ mailboxes: adjustCounts(get().mailboxes, deltas), ...removeEmails(removed), selectedEmail: null, selectedEmailIds: new Set(), isLoading: false });
      afterChange(client);
      return null;
    },

    batchMoveToMailbox: async (client, targetMailboxId) => {
      const { ids, targets } = selection();
      if (ids.length === 0) return null;
      set({ isLoading: true, error: null });
      const destination = mailboxById(targetMailboxId);
      try {
        await client.batchMoveEmails(ids, destination ? folderOf(destination) : targetMailboxId, targets);
      } catch (err) {
        return failed(messageOf(err, 'Failed to move emails'), { isLoading: false });
      }
      const moved = new Set(ids);
      set({ emails: get().emails.filter((e) => !moved.has(e.id)), selectedEmailIds: new Set(), isLoading: false });
      afterChange(client);
      // The move is done; a list that fails to load afterwards says so in its own place.
      await get().fetchEmails(client, get().selectedMailbox);
      return null;
    },

    handleStateChange: async (notice, client) => {
      set({ lastPushUpdate: Date.now() });
      try {
        const entry = notice.changed?.[client.getAccountId()];
        if (!entry) return;
        if ('Email' in entry) await get().refreshCurrentMailbox(client);
        if ('Mailbox' in entry) await get().fetchMailboxes(client);
      } catch (err) {
        console.error('Failed to handle state change:', err);
        set({ error: messageOf(err, 'Failed to handle push notification') });
      }
    },

    refreshCurrentMailbox: async (client) => {
      await listQuietly(client, true);
    },

    fetchThreadEmails: async (client, threadId) => {
      const cached = get().threadEmailsCache.get(threadId);
      if (cached && cached.length > 0) return cached;
      set({ isLoadingThread: threadId });
      const member = get().emails.find((e) => e.threadId === threadId);
      try {
        const emails = fileUnder(await client.getThreadEmails(threadId, targetOf(member)), member ? homeOf(member) : selected());
        get().updateThreadCache(threadId, emails);
        set({ isLoadingThread: null });
        return emails;
      } catch (err) {
        console.error('Failed to fetch thread emails:', err);
        set({ isLoadingThread: null });
        return [];
      }
    },

    refreshCounts,

    daemonReached: async (client) => {
      if (!get().listUnreachable || !isCurrentClient(client)) return;
      // Once: when this load fails too, the list stays failed until the user asks again, so a
      // daemon that keeps going away and coming back costs no endless reloads.
      set({ listUnreachable: false });
      // As the retry button: the mailboxes first when none could be listed.
      if (get().mailboxes.length === 0) await get().fetchMailboxes(client);
      await listQuietly(client, false, 0, true);
    },
  };
});
