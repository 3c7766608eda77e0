import { memo, useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { useDeviceType } from '../../hooks/use-media-query';
import { useKeyboardShortcuts, type KeyboardShortcutHandlers } from '../../hooks/use-keyboard-shortcuts';
import type { Email } from '../../lib/local-http-mail-map';
import type { EmailThread } from '../../lib/thread-utils';
import { mergeClassNames } from '../../lib/utils';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { useUIStore } from '../../stores/ui-store';
import { EmailComposer } from '../email/email-composer';
import { forgetKept, keptComposers, keptFor, type ComposerRecord } from '../email/composer-recovery';
import { EmailList } from '../email/email-list';
import { ListLoadError } from '../email/list-load-error';
import { EmailViewer } from '../email/email-viewer';
import { ThreadConversationView } from '../email/thread-conversation-view';
import { ErrorBoundary } from '../error/error-boundary';
import { ComposerErrorFallback, EmailListErrorFallback, EmailViewerErrorFallback, SidebarErrorFallback } from '../error/error-fallbacks';
import { KeyboardShortcutsModal } from '../keyboard-shortcuts-modal';
import { ActionFailureBar } from './action-failure-bar';
import { createMailActions, type ActionFailure, type MailScreen, type OpenFailure } from './mail-actions';
import { currentUser, documentTitle, type ComposerMode } from './mail-dashboard-logic';
import { MobileHeader, ViewerMobileHeader } from './mobile-header';
import { Sidebar } from './sidebar';

// The sidebar renders again only when its own props change, not with every change of the open
// message or the list: its reorderable folders measure their layout on each render.
const StableSidebar = memo(Sidebar);
import { MOUNT_MARK, mark, useMailLoading, useNewMailSound } from './use-mail-loading';
import { listedPlace, useMarkShownRead } from './use-mark-shown-read';

export interface DisconnectedMailbox {
  /** Shown in place of the message list and viewer. */
  content: ReactNode;
  /** Shown in the sidebar's empty mailbox list. */
  sidebarContent: ReactNode;
}

export interface MailDashboardProps {
  disconnectedMailbox?: DisconnectedMailbox;
  viewportWidth?: number;
  manageDocumentTitle?: boolean;
  /** Where the page's portals live when it is embedded; none in the desktop window. */
  portalContainer?: HTMLElement | null;
  /**
   * Who is signed in (the identity's `sub`): what this window kept of unsent messages is theirs,
   * and opened again after a reload only for them.
   */
  signedInUser?: string;
}

function LoadingView() {
  const t = useTranslations('common');
  return (
    <div className="flex h-full w-full items-center justify-center" role="status">
      <div className="flex flex-col items-center gap-3 text-muted-foreground">
        <div className="h-8 w-8 animate-spin rounded-full border-2 border-muted border-t-primary" aria-hidden />
        <span className="text-sm">{t('loading')}</span>
      </div>
    </div>
  );
}

export function MailDashboard({ disconnectedMailbox, viewportWidth, manageDocumentTitle = true, portalContainer = null, signedInUser }: MailDashboardProps) {
  const t = useTranslations();
  const { isMobile } = useDeviceType(viewportWidth);
  const { isAuthenticated, client, authLoading, username } = useAuthStore(
    useShallow((s) => ({ isAuthenticated: s.isAuthenticated, client: s.client, authLoading: s.isLoading, username: s.username })),
  );
  const { activeView, sidebarOpen, setSidebarOpen } = useUIStore(useShallow((s) => ({ activeView: s.activeView, sidebarOpen: s.sidebarOpen, setSidebarOpen: s.setSidebarOpen })));
  const mail = useEmailStore(
    useShallow((s) => ({
      emails: s.emails,
      mailboxes: s.mailboxes,
      identities: s.identities,
      selectedEmail: s.selectedEmail,
      selectedMailbox: s.selectedMailbox,
      isLoading: s.isLoading,
      isLoadingEmail: s.isLoadingEmail,
      searchQuery: s.searchQuery,
      isPushConnected: s.isPushConnected,
    })),
  );

  const [authChecked, setAuthChecked] = useState(false);
  const [composerOpen, setComposerOpen] = useState(false);
  const [composerMode, setComposerMode] = useState<ComposerMode>('compose');
  // What this window kept of unsent messages when the page went (a renderer crash reloads it):
  // opened again, one composer after the other, once the mail screen is connected.
  const [kept, setKept] = useState<ComposerRecord[]>(keptComposers);
  const [restored, setRestored] = useState<ComposerRecord | null>(null);
  // The mailbox of the account a composer opened again was written in, to be shown with it.
  const [restoredIn, setRestoredIn] = useState<{ mailboxId: string } | null>(null);
  // Each opening is a composer of its own, also one opened in the render that closed another.
  const [opening, setOpening] = useState(0);
  const [helpOpen, setHelpOpen] = useState(false);
  const [conversation, setConversationState] = useState<{ thread: EmailThread | null; emails: Email[]; loading: boolean }>({ thread: null, emails: [], loading: false });
  const [openFailure, setOpenFailure] = useState<OpenFailure | null>(null);
  const [actionFailure, setActionFailure] = useState<ActionFailure | null>(null);

  useEffect(() => {
    mark(MOUNT_MARK);
    let live = true;
    void useAuthStore
      .getState()
      .checkAuth()
      .catch(() => undefined)
      .finally(() => {
        if (live) setAuthChecked(true);
      });
    return () => {
      live = false;
    };
  }, []);

  const actions = useMemo(() => {
    const screen: MailScreen = {
      openComposer: (mode) => {
        setOpening((n) => n + 1);
        setRestored(null);
        setComposerMode(mode);
        setComposerOpen(true);
      },
      closeComposer: () => setComposerOpen(false),
      showHelp: () => setHelpOpen(true),
      setConversation: (thread, emails, loading) => setConversationState({ thread, emails, loading }),
      showOpenFailure: setOpenFailure,
      showActionFailure: setActionFailure,
      signedInUser,
    };
    return createMailActions(screen);
  }, [signedInUser]);

  const sidebarActions = useMemo(
    () => ({
      select: (id: string) => void actions.selectMailbox(id),
      compose: () => actions.compose(true),
      signOut: () => void actions.signOut(),
      search: (q: string) => void actions.search(q),
      clearSearch: () => void actions.clearSearch(),
    }),
    [actions],
  );
  const connected = !disconnectedMailbox && isAuthenticated && client !== null;
  const user = currentUser(client?.accountEmail || username);
  if (connected && kept.length > 0 && !composerOpen) {
    const [next, ...rest] = kept;
    const writtenHere = next.account === user.email;
    if (!keptFor(next, signedInUser, user.email)) {
      // Someone else is signed in now: what the previous user wrote is never shown here.
      setKept(rest);
      forgetKept(next);
    } else if (writtenHere || mail.mailboxes.length > 0) {
      // Written in another account of this user: that account's inbox is shown, and the text goes
      // out from it (an account no longer there: from the one shown). Its inbox is known once the
      // first load has listed the mailboxes.
      const home = writtenHere ? undefined : mail.mailboxes.find((m) => m.role === 'inbox' && m.accountId === next.account && m.isShared !== true);
      setKept(rest);
      setOpening((n) => n + 1);
      setRestored(writtenHere || home ? next : { ...next, account: user.email });
      setComposerMode(next.mode);
      setComposerOpen(true);
      if (home) setRestoredIn({ mailboxId: home.id });
    }
  }
  useEffect(() => {
    if (restoredIn) void actions.selectMailbox(restoredIn.mailboxId);
  }, [restoredIn, actions]);
  useMailLoading(isAuthenticated, client);
  useNewMailSound();
  const shownPlace = useEmailStore((s) => listedPlace(s.emails, s.selectedEmail?.id));
  useMarkShownRead({ email: mail.selectedEmail, place: shownPlace, hasClient: client !== null, markRead: (id) => actions.markRead(id, true) });

  const titleText = useMemo(
    () =>
      documentTitle({
        composerOpen,
        composerMode,
        selectedEmail: mail.selectedEmail,
        selectedMailbox: mail.selectedMailbox,
        mailboxes: mail.mailboxes,
        t: (key) => t(key),
      }),
    [composerOpen, composerMode, mail.selectedEmail, mail.selectedMailbox, mail.mailboxes, t],
  );
  useEffect(() => {
    if (manageDocumentTitle) document.title = titleText;
  }, [manageDocumentTitle, titleText]);

  const handlers = useMemo<KeyboardShortcutHandlers>(
    () => ({
      onNextEmail: actions.next,
      onPreviousEmail: actions.previous,
      onOpenEmail: () => undefined,
      onCloseEmail: actions.close,
      onDeselectAll: actions.deselectAll,
      onSelectAll: actions.selectAll,
      onReply: () => actions.answerShown('reply'),
      onReplyAll: () => actions.answerShown('replyAll'),
      onForward: () => actions.answerShown('forward'),
      onToggleStar: () => void actions.toggleStar(),
      onArchive: () => void actions.archive(),
      onSpam: () => void actions.spam(),
      onDelete: () => void actions.deleteShown(),
      onMarkAsUnread: () => actions.markShown(false),
      onMarkAsRead: () => actions.markShown(true),
      onCompose: () => actions.compose(),
      onFocusSearch: () => actions.focusSearch(portalContainer),
      onShowHelp: actions.showHelp,
      onRefresh: actions.refresh,
      onToggleThreadExpansion: actions.toggleShownThread,
    }),
    [actions, portalContainer],
  );
  // The help takes every key while open; a key that closes it does nothing else.
  useKeyboardShortcuts({ enabled: isAuthenticated && !composerOpen && !helpOpen, scope: portalContainer, emails: mail.emails, selectedEmailId: mail.selectedEmail?.id, handlers });

  const closeComposer = useCallback(() => setComposerOpen(false), []);
  const resetComposer = useCallback(() => {
    setComposerOpen(false);
    setComposerMode('compose');
  }, []);

  if (!authChecked || authLoading || (!disconnectedMailbox && (!isAuthenticated || !client))) return <LoadingView />;

  const selectedName = mail.mailboxes.find((m) => m.id === mail.selectedMailbox)?.name;
  const showConversation = isMobile && conversation.thread !== null;
  // A message that could not be opened is worded in the viewer's place, never the empty pane.
  const failedOpen = openFailure !== null && !mail.selectedEmail && !mail.isLoadingEmail ? openFailure : null;

  const sidebar = (
    <ErrorBoundary fallback={SidebarErrorFallback}>
      <StableSidebar
        mailboxes={mail.mailboxes}
        selectedMailbox={mail.selectedMailbox}
        onMailboxSelect={sidebarActions.select}
        onCompose={connected ? sidebarActions.compose : undefined}
        onLogout={sidebarActions.signOut}
        onSearch={connected ? sidebarActions.search : undefined}
        onClearSearch={sidebarActions.clearSearch}
        activeSearchQuery={mail.searchQuery}
        isPushConnected={mail.isPushConnected}
        emptyMailboxContent={disconnectedMailbox?.sidebarContent}
      />
    </ErrorBoundary>
  );

  return (
    <div className="relative flex h-full min-h-0 w-full overflow-hidden bg-background" data-region="mail-dashboard">
      {isMobile ? (
        <>
          <div className={mergeClassNames('fixed inset-y-0 left-0 z-50 w-72', sidebarOpen ? 'block' : 'hidden')}>{sidebar}</div>
          {sidebarOpen && <div className="fixed inset-0 z-40 bg-black/50" aria-hidden onClick={() => setSidebarOpen(false)} />}
        </>
      ) : (
        sidebar
      )}

      {disconnectedMailbox ? (
        <main className="flex min-w-0 flex-1 flex-col overflow-y-auto">
          <MobileHeader title="PAVO Mail" />
          {disconnectedMailbox.content}
        </main>
      ) : (
        <>
          {/* On a phone the message covers the list; the list stays laid out beneath it, only unseen,
              so that its scroll position and measured rows are there as they were after "back". */}
          <section
            aria-label="Message list"
            className={mergeClassNames(
              'flex min-h-0 flex-col bg-background',
              isMobile ? (activeView === 'list' ? 'w-full' : 'invisible w-full') : 'w-[35%] min-w-72 max-w-md shrink-0 border-r border-border shadow-sm',
            )}
          >
            <MobileHeader title={selectedName ?? '받은편지함'} onCompose={() => actions.compose()} />
            {actionFailure && <ActionFailureBar failure={actionFailure} onClose={() => setActionFailure(null)} />}
            <ErrorBoundary fallback={EmailListErrorFallback}>
              <EmailList
                className="min-h-0 flex-1"
                emails={mail.emails}
                selectedEmailId={mail.selectedEmail?.id ?? failedOpen?.email.id}
                isLoading={mail.isLoading}
                onEmailSelect={(email) => void actions.openEmail(email)}
                onOpenConversation={(thread) => void actions.openConversation(thread)}
                onReply={(email) => actions.answer(email, 'reply')}
                onReplyAll={(email) => actions.answer(email, 'replyAll')}
                onForward={(email) => actions.answer(email, 'forward')}
                onMarkAsRead={(email, read) => void actions.markRead(email.id, read)}
                onToggleStar={(email) => void actions.toggleStar(email)}
                onDelete={(email) => void actions.deleteGiven(email)}
                onArchive={actions.archive}
                onSpam={actions.spam}
                onCleanup={() => void actions.cleanup()}
                onSetColorTag={(id, color) => void actions.setColorTag(id, color)}
                onMoveToMailbox={(id, mailboxId) => void actions.moveTo(id, mailboxId)}
                onRetry={() => void actions.retryList()}
                onBatchFailure={setActionFailure}
              />
            </ErrorBoundary>
          </section>

          <section
            aria-label="Message"
            className={mergeClassNames('flex min-h-0 min-w-0 flex-col bg-background', isMobile ? (activeView === 'viewer' ? 'fixed inset-0 z-30' : 'hidden') : 'flex-1')}
          >
            {/* On a phone the list is hidden behind the message: say a failed action where it was asked for. */}
            {isMobile && activeView === 'viewer' && actionFailure && <ActionFailureBar failure={actionFailure} onClose={() => setActionFailure(null)} />}
            {showConversation && conversation.thread ? (
              <ThreadConversationView
                className="min-h-0 flex-1"
                thread={conversation.thread}
                emails={conversation.emails}
                isLoading={conversation.loading}
                onBack={actions.back}
                onReply={(email) => actions.answer(email, 'reply')}
                onReplyAll={(email) => actions.answer(email, 'replyAll')}
                onForward={(email) => actions.answer(email, 'forward')}
                onDownloadAttachment={(blobId, name, type, owner) => void actions.downloadAttachment(blobId, name, type, owner)}
                onMarkAsRead={(id, read) => void actions.markRead(id, read)}
              />
            ) : (
              <>
                {isMobile && activeView === 'viewer' && <ViewerMobileHeader subject={mail.selectedEmail?.subject} onBack={actions.back} />}
                <ErrorBoundary fallback={EmailViewerErrorFallback}>
                  {failedOpen ? (
                    <ListLoadError detail={failedOpen.detail} onRetry={() => void actions.openEmail(failedOpen.email)} />
                  ) : (
                    <EmailViewer
                      className="min-h-0 flex-1"
                      email={mail.selectedEmail}
                      isLoading={mail.isLoadingEmail}
                      currentUserEmail={user.email}
                      currentUserName={user.name}
                      onReply={() => actions.answerShown('reply')}
                      onReplyAll={() => actions.answerShown('replyAll')}
                      onForward={() => actions.answerShown('forward')}
                      onDelete={() => void actions.deleteShown()}
                      onArchive={() => void actions.archive()}
                      onSpam={() => void actions.spam()}
                      onToggleStar={() => void actions.toggleStar()}
                      onMarkAsRead={(id, read) => void actions.markRead(id, read)}
                      onSetColorTag={(id, color) => void actions.setColorTag(id, color)}
                      onDownloadAttachment={(blobId, name, type, owner) => void actions.downloadAttachment(blobId, name, type, owner)}
                      onQuickReply={actions.quickReply}
                      onQuickReplyText={actions.keepQuickReply}
                    />
                  )}
                </ErrorBoundary>
              </>
            )}
          </section>
        </>
      )}

      {composerOpen && (
        <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 md:p-4">
          <ErrorBoundary fallback={ComposerErrorFallback} onReset={resetComposer}>
            <EmailComposer
              key={opening}
              restored={restored}
              className="h-full w-full md:h-[600px] md:max-h-full md:max-w-3xl"
              mode={composerMode}
              originalEmail={mail.selectedEmail}
              onSend={actions.send}
              onClose={closeComposer}
              onSaveDraft={actions.saveDraft}
              onDiscardDraft={actions.discardDraft}
              currentUserEmail={restored?.account ?? user.email}
              signedInUser={signedInUser}
              identities={mail.identities}
            />
          </ErrorBoundary>
        </div>
      )}

      <KeyboardShortcutsModal isOpen={helpOpen} onClose={() => setHelpOpen(false)} />
    </div>
  );
}
