import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactElement } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Archive, CheckSquare, Inbox, Loader2, Mail, MailOpen, Paperclip, RefreshCw, ShieldAlert, Sparkles, Square, Star, Trash2 } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { useContextMenu } from '../../hooks/use-context-menu';
import { debug } from '../../lib/debug';
import { daemonErrorText } from '../../lib/error-text';
import type { Email } from '../../lib/local-http-mail-map';
import type { EmailThread } from '../../lib/thread-utils';
import { mergeClassNames } from '../../lib/utils';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { ListLoadError } from './list-load-error';
import { EmailContextMenu } from './email-context-menu';
import { isMultiSelectFor } from './email-context-menu-logic';
import { listHeading, listThreads, threadIndexOf, type ListFilter } from './email-list-logic';
import { ThreadListItem } from './thread-list-item';

/** Options the list passes with a message action that is one of a batch. */
export interface MessageActionOptions {
  /**
   * False while the list runs the action for every selected message; the list reloads the
   * mailbox once after the whole batch, so the action should not reload it itself.
   */
  reload?: boolean;
}

export interface EmailListProps {
  emails: Email[];
  selectedEmailId?: string;
  onEmailSelect: (email: Email) => void;
  isLoading?: boolean;
  className?: string;
  onOpenConversation?: (thread: EmailThread) => void;
  onReply?: (email: Email) => void;
  onReplyAll?: (email: Email) => void;
  onForward?: (email: Email) => void;
  onMarkAsRead?: (email: Email, read: boolean) => void;
  onToggleStar?: (email: Email) => void;
  onDelete?: (email: Email) => void;
  onArchive?: (email: Email, options?: MessageActionOptions) => void | Promise<void>;
  onSpam?: (email: Email, options?: MessageActionOptions) => void | Promise<void>;
  onCleanup?: () => void;
  onSetColorTag?: (emailId: string, color: string | null) => void;
  onMoveToMailbox?: (emailId: string, mailboxId: string) => void;
  /** Loads the list again after it failed to load. */
  onRetry?: () => void;
  /** Hears a batch action (read state, move, delete) that the daemon did not carry out. */
  onBatchFailure?: (failure: { kind: 'delete' | 'other'; detail: string }) => void;
}

const FILTERS: { value: ListFilter; label: string; icon?: typeof Mail }[] = [
  { value: 'all', label: '전체' },
  { value: 'unread', label: '안 읽음', icon: Mail },
  { value: 'starred', label: '별표', icon: Star },
  { value: 'attach', label: '첨부', icon: Paperclip },
];

// A row of a sender line, a subject line and a one-line preview, as laid out in the window.
const ROW_ESTIMATE = 83;

/** Whether a thread (or its fetched messages) holds the message. */
const holdsMessage = (thread: EmailThread, cached: Email[] | undefined, id: string) =>
  thread.latestEmail.id === id || thread.emails.some((e) => e.id === id) || (cached?.some((e) => e.id === id) ?? false);
const BUSY_LINGER_MS = 500;

export function EmailList({
  emails,
  selectedEmailId,
  onEmailSelect,
  isLoading = false,
  className,
  onOpenConversation,
  onReply,
  onReplyAll,
  onForward,
  onMarkAsRead,
  onToggleStar,
  onDelete,
  onArchive,
  onSpam,
  onCleanup,
  onSetColorTag,
  onMoveToMailbox,
  onRetry,
  onBatchFailure,
}: EmailListProps) {
  const client = useAuthStore((s) => s.client);
  const selectedEmailIds = useEmailStore((s) => s.selectedEmailIds);
  const hasMoreEmails = useEmailStore((s) => s.hasMoreEmails);
  const isLoadingMore = useEmailStore((s) => s.isLoadingMore);
  const totalEmails = useEmailStore((s) => s.totalEmails);
  const mailboxes = useEmailStore((s) => s.mailboxes);
  const selectedMailbox = useEmailStore((s) => s.selectedMailbox);
  const expandedThreadIds = useEmailStore((s) => s.expandedThreadIds);
  const threadEmailsCache = useEmailStore((s) => s.threadEmailsCache);
  const isLoadingThread = useEmailStore((s) => s.isLoadingThread);
  const listError = useEmailStore((s) => s.listError);
  const moreError = useEmailStore((s) => s.moreError);

  const [filter, setFilter] = useState<ListFilter>('all');
  const [batchBusy, setBatchBusy] = useState(false);
  const busyRef = useRef(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const threads = useMemo(() => listThreads(emails, filter), [emails, filter]);
  const menu = useContextMenu<Email>();
  // Worked out again only when the messages or the selection change, not on every scroll.
  const allSelected = useMemo(() => emails.length > 0 && emails.every((e) => selectedEmailIds.has(e.id)), [emails, selectedEmailIds]);

  /** Runs a batch action; the busy state is cleared afterwards, also after a failure. */
  const runBatch = useCallback(async (work: () => Promise<void>, lingerMs: number) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBatchBusy(true);
    const done = () => {
      busyRef.current = false;
      setBatchBusy(false);
    };
    try {
      await work();
    } catch (err) {
      debug.error('Batch action failed:', err);
    } finally {
      if (lingerMs > 0) timers.current.push(setTimeout(done, lingerMs));
      else done();
    }
  }, []);

  /**
   * Store work for the whole selection; the failure it answers with is told, not only logged. Only
   * its own: the store's error field may hold another action's failure by the time it ends.
   */
  const told = useCallback(
    (kind: 'delete' | 'other', work: () => Promise<string | null>) => async () => {
      let error: string | null;
      try {
        error = await work();
      } catch (err) {
        onBatchFailure?.({ kind, detail: daemonErrorText(err, 'Failed to update emails') });
        throw err;
      }
      if (error !== null) onBatchFailure?.({ kind, detail: error });
    },
    [onBatchFailure],
  );

  const batchRead = (read: boolean) => {
    if (!client) return;
    void runBatch(told('other', () => useEmailStore.getState().batchMarkAsRead(client, read)), BUSY_LINGER_MS);
  };
  const batchDelete = () => {
    if (!client || busyRef.current) return;
    if (!window.confirm(`선택한 ${selectedEmailIds.size}통을 삭제할까요?`)) return;
    void runBatch(told('delete', () => useEmailStore.getState().batchDelete(client)), BUSY_LINGER_MS);
  };
  const batchEach = (action: EmailListProps['onArchive']) => {
    if (!client || !action) return;
    void runBatch(async () => {
      const ids = [...useEmailStore.getState().selectedEmailIds];
      try {
        for (const id of ids) {
          const email = emails.find((e) => e.id === id);
          if (email) await action(email, { reload: false });
        }
      } finally {
        const mailbox = useEmailStore.getState().selectedMailbox;
        if (mailbox) await useEmailStore.getState().fetchEmails(client, mailbox);
      }
    }, 0);
  };

  const toggleExpand = useCallback(
    (thread: EmailThread) => {
      const store = useEmailStore.getState();
      if (!store.expandedThreadIds.has(thread.threadId) && client) {
        store.toggleThreadExpansion(thread.threadId);
        void store.fetchThreadEmails(client, thread.threadId);
      } else {
        store.toggleThreadExpansion(thread.threadId);
      }
    },
    [client],
  );

  // Rows get callbacks that stay the same from render to render, so a row re-renders only when its
  // own data changes (the dashboard hands new functions on every render).
  const latest = useRef({ onEmailSelect, onOpenConversation });
  useLayoutEffect(() => {
    latest.current = { onEmailSelect, onOpenConversation };
  });
  const selectEmail = useCallback((email: Email) => latest.current.onEmailSelect(email), []);
  const openConversation = useCallback((thread: EmailThread) => latest.current.onOpenConversation?.(thread), []);
  const hasConversation = onOpenConversation !== undefined;

  const toggleSelection = useCallback((id: string) => useEmailStore.getState().toggleEmailSelection(id), []);
  const openMenu = menu.openContextMenu;
  const onRowContextMenu = useCallback((event: MouseEvent, email: Email) => openMenu(event, email), [openMenu]);

  // Virtual rows: the threads and, last, the end marker.
  const scrollRef = useRef<HTMLDivElement>(null);
  const showRows = emails.length > 0;
  const count = showRows ? threads.length + 1 : 0;
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_ESTIMATE,
    overscan: 6,
    getItemKey: (index) => threads[index]?.threadId ?? '\u0000end',
    // Rows that scrolling brings in render in a task of their own, after the frame that scrolled,
    // not inside it: the frame's layout and paint and the render no longer add up to one long
    // task. The overscan rows already drawn cover a wheel notch meanwhile.
    useFlushSync: false,
  });

  // Keyboard navigation shows the opened message's row.
  const shownIndex = useMemo(() => threadIndexOf(threads, selectedEmailId), [threads, selectedEmailId]);
  useEffect(() => {
    if (shownIndex < 0) return;
    // A row wholly in view (the one just clicked) stays where it is, and the list is not laid out
    // again to find that out.
    const item = virtualizer.measurementsCache[shownIndex];
    const top = virtualizer.scrollOffset ?? 0;
    const height = virtualizer.scrollRect?.height ?? 0;
    if (item && height > 0 && item.start >= top && item.end <= top + height) return;
    virtualizer.scrollToIndex(shownIndex, { align: 'auto' });
  }, [shownIndex, virtualizer]);

  // Loading more when the end marker comes into view.
  const [endMarker, setEndMarker] = useState<HTMLElement | null>(null);
  useEffect(() => {
    if (!endMarker || typeof IntersectionObserver !== 'function') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        // After a failed page only the user's retry asks again: the marker stays in view, and
        // asking on every change would repeat the failing request without end.
        if (client && hasMoreEmails && !isLoadingMore && !isLoading && moreError === null) void useEmailStore.getState().loadMoreEmails(client);
      },
      { root: scrollRef.current, threshold: 0.1 },
    );
    observer.observe(endMarker);
    return () => observer.disconnect();
  }, [endMarker, client, hasMoreEmails, isLoadingMore, isLoading, moreError]);
  const retryMore = useCallback(() => {
    if (client) void useEmailStore.getState().loadMoreEmails(client);
  }, [client]);

  const heading = listHeading({ isLoading, threadCount: threads.length, totalEmails, hasMoreEmails });
  const failedText = useTranslations('common')('error');
  // A list that failed to load is not "no conversations".
  const headingText = listError !== null && emails.length === 0 && !isLoading ? failedText : heading;
  const menuEmail = menu.data;
  const multi = isMultiSelectFor(menuEmail, selectedEmailIds);
  const store = useEmailStore.getState;

  return (
    <section aria-label="메일 목록" className={mergeClassNames('flex h-full min-h-0 flex-col bg-background', className)}>
      <BatchBar
        count={selectedEmailIds.size}
        busy={batchBusy}
        onRead={() => batchRead(true)}
        onUnread={() => batchRead(false)}
        onArchive={onArchive ? () => batchEach(onArchive) : undefined}
        onSpam={onSpam ? () => batchEach(onSpam) : undefined}
        onDelete={batchDelete}
        onCancel={() => store().clearSelection()}
      />

      <div className="flex items-center gap-2 border-b border-border px-4 py-2">
        <button
          type="button"
          title={allSelected ? '전체 해제' : '전체 선택'}
          aria-label={allSelected ? '전체 해제' : '전체 선택'}
          onClick={() => (allSelected ? store().clearSelection() : store().selectAllEmails())}
          className="rounded p-1 text-muted-foreground hover:bg-muted hover:text-foreground"
        >
          {allSelected ? <CheckSquare className="h-4 w-4" /> : <Square className="h-4 w-4" />}
        </button>
        <h2 className="truncate text-sm font-semibold text-foreground">{headingText}</h2>
      </div>

      {/* Chips that do not fit in one row go to the next, whole, instead of being cut off. */}
      <div role="toolbar" aria-label="필터" className="flex shrink-0 flex-wrap gap-2 border-b border-border px-4 py-2">
        {onCleanup && (
          <button type="button" title="광고·뉴스레터를 보관함으로 보냅니다" onClick={onCleanup} className="flex shrink-0 items-center gap-1 whitespace-nowrap rounded-full border border-border px-3 py-1 text-xs hover:bg-muted">
            <Sparkles className="h-3.5 w-3.5" aria-hidden />
            정리
          </button>
        )}
        {FILTERS.map(({ value, label, icon: Icon }) => (
          <button
            key={value}
            type="button"
            aria-pressed={filter === value}
            onClick={() => setFilter(value)}
            className={mergeClassNames(
              'flex shrink-0 items-center gap-1 whitespace-nowrap rounded-full border px-3 py-1 text-xs',
              filter === value ? 'border-primary bg-primary text-primary-foreground' : 'border-border text-foreground hover:bg-muted',
            )}
          >
            {Icon && <Icon className="h-3.5 w-3.5" aria-hidden />}
            {label}
          </button>
        ))}
      </div>

      <div ref={scrollRef} className="relative min-h-0 flex-1 overflow-y-auto" data-email-list-scroll>
        {isLoading && emails.length === 0 ? (
          <Placeholders />
        ) : listError !== null && emails.length === 0 ? (
          <ListLoadError detail={listError} onRetry={onRetry} />
        ) : !showRows ? (
          <EmptyState />
        ) : (
          <>
            {/* While the list moves, rows passing under a resting pointer start no colour transitions. */}
            <div role="listbox" aria-label={headingText} aria-multiselectable={false} className={mergeClassNames('relative w-full', isLoading && 'opacity-50', virtualizer.isScrolling && '[&_[role=option]]:transition-none')} style={{ height: virtualizer.getTotalSize() }}>
              {virtualizer.getVirtualItems().map((item) => {
                const thread = threads[item.index];
                return (
                  <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className="absolute left-0 top-0 w-full" style={{ transform: `translateY(${item.start}px)` }}>
                    {thread ? (
                      <ThreadListItem
                        thread={thread}
                        isExpanded={expandedThreadIds.has(thread.threadId)}
                        selectedEmailId={selectedEmailId !== undefined && holdsMessage(thread, threadEmailsCache.get(thread.threadId), selectedEmailId) ? selectedEmailId : undefined}
                        isLoading={isLoadingThread === thread.threadId}
                        expandedEmails={expandedThreadIds.has(thread.threadId) ? threadEmailsCache.get(thread.threadId) : undefined}
                        onToggleExpand={toggleExpand}
                        onEmailSelect={selectEmail}
                        onContextMenu={onRowContextMenu}
                        onOpenConversation={hasConversation ? openConversation : undefined}
                        isMultiSelected={selectedEmailIds.has(thread.latestEmail.id)}
                        onToggleSelection={toggleSelection}
                      />
                    ) : (
                      <EndMarker ref={setEndMarker} loadingMore={isLoadingMore && hasMoreEmails} done={!hasMoreEmails} failure={hasMoreEmails && !isLoadingMore ? moreError : null} onRetry={retryMore} />
                    )}
                  </div>
                );
              })}
            </div>
            {isLoading && (
              <div className="absolute inset-0 flex items-start justify-center bg-background/40 pt-16">
                <span className="flex items-center gap-2 rounded-md bg-background px-3 py-2 text-sm text-muted-foreground shadow">
                  <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
                  불러오는 중...
                </span>
              </div>
            )}
          </>
        )}
      </div>

      {menuEmail && (
        <EmailContextMenu
          email={menuEmail}
          position={menu.position}
          isOpen={menu.isOpen}
          onClose={menu.closeContextMenu}
          menuRef={menu.menuRef}
          mailboxes={mailboxes}
          selectedMailbox={selectedMailbox}
          isMultiSelect={multi}
          selectedCount={selectedEmailIds.size}
          onReply={onReply}
          onReplyAll={onReplyAll}
          onForward={onForward}
          onMarkAsRead={onMarkAsRead}
          onToggleStar={onToggleStar}
          onArchive={onArchive ? (e) => void onArchive(e) : undefined}
          onSpam={onSpam ? (e) => void onSpam(e) : undefined}
          onDelete={onDelete}
          onSetColorTag={onSetColorTag}
          onMoveToMailbox={onMoveToMailbox}
          onBatchMarkAsRead={client ? (read) => void told('other', () => store().batchMarkAsRead(client, read))().catch(() => undefined) : undefined}
          onBatchMoveToMailbox={client ? (id) => void told('other', () => store().batchMoveToMailbox(client, id))().catch(() => undefined) : undefined}
          onBatchDelete={client ? () => void told('delete', () => store().batchDelete(client))().catch(() => undefined) : undefined}
        />
      )}
    </section>
  );
}

interface BatchBarProps {
  count: number;
  busy: boolean;
  onRead: () => void;
  onUnread: () => void;
  onArchive?: () => void;
  onSpam?: () => void;
  onDelete: () => void;
  onCancel: () => void;
}

function BatchBar({ count, busy, onRead, onUnread, onArchive, onSpam, onDelete, onCancel }: BatchBarProps) {
  const open = count > 0;
  // The bar keeps its last count while it closes, so it fades and folds away instead of vanishing.
  const [shown, setShown] = useState(count);
  if (open && shown !== count) setShown(count);
  const spin = <Loader2 className="h-4 w-4 animate-spin" aria-hidden />;
  const button = (label: string, icon: ReactElement, action: () => void, extra?: string) => (
    <button
      type="button"
      title={label}
      aria-label={label}
      disabled={busy}
      onClick={action}
      className={mergeClassNames('shrink-0 rounded p-1.5 text-muted-foreground hover:bg-muted hover:text-foreground disabled:opacity-50', extra)}
    >
      {icon}
    </button>
  );
  return (
    <div
      aria-hidden={!open}
      inert={!open}
      data-batch-bar={open ? 'open' : 'closed'}
      onTransitionEnd={(e) => {
        if (!open && e.target === e.currentTarget) setShown(0);
      }}
      className={mergeClassNames('overflow-hidden border-border transition-all duration-300', open ? 'max-h-14 border-b opacity-100' : 'max-h-0 opacity-0')}
    >
      {shown > 0 && (
        <div role="toolbar" aria-label={`${shown}통 선택`} className="flex items-center gap-1 bg-accent/40 px-4 py-1.5">
          <span className="mr-auto whitespace-nowrap text-sm font-medium text-foreground">{shown}통 선택</span>
          {button('읽음', busy ? spin : <MailOpen className="h-4 w-4" />, onRead)}
          {button('안 읽음', busy ? spin : <Mail className="h-4 w-4" />, onUnread)}
          {onArchive && button('보관', <Archive className="h-4 w-4" />, onArchive)}
          {onSpam && button('스팸', <ShieldAlert className="h-4 w-4" />, onSpam)}
          {button('삭제', busy ? spin : <Trash2 className="h-4 w-4" />, onDelete, 'text-danger hover:text-danger')}
          <span className="mx-1 h-5 w-px bg-border" aria-hidden />
          <button type="button" title="선택 해제" disabled={busy} onClick={onCancel} className="shrink-0 whitespace-nowrap rounded px-2 py-1 text-sm text-foreground hover:bg-muted disabled:opacity-50">
            취소
          </button>
        </div>
      )}
    </div>
  );
}

interface EndMarkerProps {
  ref: (el: HTMLElement | null) => void;
  loadingMore: boolean;
  done: boolean;
  /** Why the next page could not be loaded; shown with a retry instead of a silent end. */
  failure: string | null;
  onRetry: () => void;
}

const EndMarker = memo(function EndMarker({ ref, loadingMore, done, failure, onRetry }: EndMarkerProps) {
  const t = useTranslations();
  return (
    <div ref={ref} data-list-end className="flex min-h-10 items-center justify-center py-3 text-xs text-muted-foreground">
      {failure !== null ? (
        <div role="alert" className="flex flex-col items-center gap-1 px-4 text-center">
          <span className="font-medium text-foreground">{t('notifications.error_loading')}</span>
          <span className="break-keep [overflow-wrap:anywhere]">{failure}</span>
          <button type="button" onClick={onRetry} className="mt-1 flex items-center gap-1 rounded-md border border-border px-2 py-1 text-foreground hover:bg-muted">
            <RefreshCw className="h-3.5 w-3.5" aria-hidden />
            {t('errors.try_again')}
          </button>
        </div>
      ) : loadingMore ? (
        <span className="flex items-center gap-2">
          <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
          더 불러오는 중...
        </span>
      ) : done ? (
        '더 이상 메일이 없습니다'
      ) : null}
    </div>
  );
});

function Placeholders() {
  return (
    <div aria-hidden className="animate-pulse">
      {Array.from({ length: 8 }, (_, i) => (
        <div key={i} className="flex gap-3 border-b border-border px-4 py-3">
          <div className="h-10 w-10 shrink-0 rounded-full bg-muted" />
          <div className="flex-1 space-y-2 py-1">
            <div className="h-3 w-1/3 rounded bg-muted" />
            <div className="h-3 w-2/3 rounded bg-muted" />
            <div className="h-3 w-1/2 rounded bg-muted" />
          </div>
        </div>
      ))}
    </div>
  );
}

function EmptyState() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center text-muted-foreground">
      <Inbox className="h-12 w-12" aria-hidden />
      <p className="text-sm font-medium text-foreground">이 메일함에 메일이 없습니다</p>
      <p className="text-xs">새 메일이 여기 나타납니다</p>
    </div>
  );
}
