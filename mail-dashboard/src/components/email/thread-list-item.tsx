import { memo, useCallback, type MouseEvent } from 'react';
import { ChevronDown, ChevronRight, Loader2, Star } from 'lucide-react';
import { EmailListItem, type EmailListItemRecord } from '@mail-ui/EmailListItem';
import type { Email } from '../../lib/local-http-mail-map';
import { getThreadColorTag, type EmailThread } from '../../lib/thread-utils';
import { mergeClassNames } from '../../lib/utils';
import { useSettingsStore } from '../../stores/settings-store';
import { useUIStore } from '../../stores/ui-store';
import { colorTagOf } from './color-tags';
import { ThreadEmailItem } from './thread-email-item';

export interface ThreadListItemProps {
  thread: EmailThread;
  isExpanded: boolean;
  selectedEmailId?: string;
  isLoading: boolean;
  /** The thread's messages as fetched for its expansion. */
  expandedEmails?: Email[];
  onToggleExpand: (thread: EmailThread) => void;
  onEmailSelect: (email: Email) => void;
  onContextMenu: (event: MouseEvent, email: Email) => void;
  onOpenConversation?: (thread: EmailThread) => void;
  /** The latest message is in the multi-selection. */
  isMultiSelected?: boolean;
  /** Ctrl- or Cmd-click: adds the latest message to the multi-selection or takes it out. */
  onToggleSelection?: (emailId: string) => void;
}

/** The row record of a thread: its latest message with the thread's flags. */
export function threadRowRecord(thread: EmailThread, showPreview: boolean, noSubject: string): EmailListItemRecord {
  const latest = thread.latestEmail;
  return {
    id: latest.id,
    from: latest.from,
    subject: latest.subject || noSubject,
    preview: showPreview && latest.preview ? latest.preview : undefined,
    receivedAt: latest.receivedAt,
    isUnread: thread.hasUnread,
    isStarred: thread.hasStarred,
    hasAttachment: thread.hasAttachment,
  };
}

export const ThreadListItem = memo(function ThreadListItem({
  thread,
  isExpanded,
  selectedEmailId,
  isLoading,
  expandedEmails,
  onToggleExpand,
  onEmailSelect,
  onContextMenu,
  onOpenConversation,
  isMultiSelected = false,
  onToggleSelection,
}: ThreadListItemProps) {
  const showPreview = useSettingsStore((s) => s.showPreview);
  const isMobile = useUIStore((s) => s.isMobile);
  const latest = thread.latestEmail;
  const many = thread.emailCount > 1;
  const selected = selectedEmailId !== undefined && (latest.id === selectedEmailId || thread.emails.some((e) => e.id === selectedEmailId));
  const color = colorTagOf(getThreadColorTag(thread.emails));
  const messages = expandedEmails && expandedEmails.length > 0 ? expandedEmails : thread.emails;

  const press = useCallback(
    (event: MouseEvent) => {
      if ((event.ctrlKey || event.metaKey) && onToggleSelection) {
        onToggleSelection(latest.id);
        return;
      }
      if (isMobile && onOpenConversation) {
        onOpenConversation(thread);
        return;
      }
      if (!isExpanded && many) onToggleExpand(thread);
      onEmailSelect(latest);
    },
    [onToggleSelection, isMobile, onOpenConversation, thread, isExpanded, many, onToggleExpand, onEmailSelect, latest],
  );

  const renderActions = () => (
    <span className="flex shrink-0 items-center gap-1">
      {thread.hasStarred && <Star aria-hidden className="h-4 w-4 fill-amber-400 text-amber-400" />}
      {!isMobile && many && (
        <button
          type="button"
          aria-label={isExpanded ? '대화 접기' : '대화 펼치기'}
          aria-expanded={isExpanded}
          onClick={(e) => {
            e.stopPropagation();
            onToggleExpand(thread);
          }}
          className="rounded p-0.5 text-muted-foreground hover:bg-muted hover:text-foreground"
        >
          {isLoading ? <Loader2 className="h-4 w-4 animate-spin" /> : isExpanded ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
        </button>
      )}
    </span>
  );

  const renderBadges = many
    ? () => (
        <span
          className={mergeClassNames(
            'shrink-0 rounded-full px-1.5 text-xs leading-5',
            thread.hasUnread ? 'bg-primary text-primary-foreground' : 'bg-muted text-muted-foreground',
          )}
        >
          {thread.emailCount}
        </span>
      )
    : undefined;

  return (
    <div className={mergeClassNames('border-b border-border', isMultiSelected && 'shadow-[inset_3px_0_0_var(--color-primary)]')} data-thread-id={thread.threadId} data-multi-selected={isMultiSelected || undefined}>
      <EmailListItem
        email={threadRowRecord(thread, showPreview, '(no subject)')}
        isSelected={selected}
        senderLabel={thread.participantNames.join(', ')}
        onClick={press}
        onContextMenu={(e) => onContextMenu(e, latest)}
        renderBadges={renderBadges}
        renderActions={renderActions}
        className={mergeClassNames('border-b-0', color?.row)}
      />
      {isExpanded && !isMobile && (
        <div className="ml-4 bg-muted/50">
          {isLoading ? (
            <div className="flex items-center gap-2 px-4 py-3 text-sm text-muted-foreground">
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
              Loading conversation...
            </div>
          ) : (
            messages.map((email, i) => (
              <ThreadEmailItem
                key={email.id}
                email={email}
                selected={email.id === selectedEmailId}
                isLast={i === messages.length - 1}
                onClick={onEmailSelect}
                onContextMenu={onContextMenu}
              />
            ))
          )}
        </div>
      )}
    </div>
  );
});
