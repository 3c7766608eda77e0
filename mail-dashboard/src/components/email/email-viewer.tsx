import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Loader2, Mail } from 'lucide-react';
import { sourceText } from '../../lib/mail-reading';
import type { ExternalContentPolicy, ViewedEmail } from '../../lib/mail-renderer/record';
import { mergeClassNames } from '../../lib/utils';
import { useSettingsStore } from '../../stores/settings-store';
import { MailBody, useRenderedBody } from './mail-body';
import { QuickReply } from './viewer/quick-reply';
import { SourceDialog } from './viewer/source-dialog';
import { ViewerAttachments } from './viewer/viewer-attachments';
import { ViewerHeader } from './viewer/viewer-header';
import { ViewerSender } from './viewer/viewer-sender';

export interface EmailViewerProps {
  email: ViewedEmail | null;
  isLoading?: boolean;
  currentUserEmail?: string;
  currentUserName?: string;
  onReply?: () => void;
  onReplyAll?: () => void;
  onForward?: () => void;
  onDelete?: () => void;
  onArchive?: () => void;
  onSpam?: () => void;
  onToggleStar?: () => void;
  onMarkAsRead?: (emailId: string, read: boolean) => void;
  onSetColorTag?: (emailId: string, color: string | null) => void;
  /** Called with the attachment and the message that owns it (the shown one). */
  onDownloadAttachment?: (blobId: string, name: string, type: string, owner: ViewedEmail) => void;
  onQuickReply?: (text: string) => Promise<void>;
  /** Hears the quick reply's text as it is typed (empty when cleared, sent or left). */
  onQuickReplyText?: (text: string) => void;
  className?: string;
}

export function EmailViewer(props: EmailViewerProps) {
  const { email, isLoading = false, className } = props;
  const policy = useSettingsStore((s) => s.externalContentPolicy) as ExternalContentPolicy;
  // The details block keeps its state from one message to the next.
  const [detailsOpen, setDetailsOpen] = useState(false);

  if (!email) {
    return (
      <div className={mergeClassNames('flex h-full flex-col bg-background', className)}>
        {isLoading ? (
          <div aria-busy="true" aria-label="불러오는 중..." className="animate-pulse space-y-4 p-6">
            <div className="h-6 w-2/3 rounded bg-muted" />
            <div className="flex gap-3">
              <div className="h-10 w-10 rounded-full bg-muted" />
              <div className="flex-1 space-y-2">
                <div className="h-3 w-1/3 rounded bg-muted" />
                <div className="h-3 w-1/4 rounded bg-muted" />
              </div>
            </div>
            {[0, 1, 2, 3, 4].map((i) => (
              <div key={i} className="h-3 rounded bg-muted" style={{ width: `${90 - i * 8}%` }} />
            ))}
          </div>
        ) : (
          <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center text-muted-foreground">
            <Mail className="h-12 w-12" aria-hidden />
            <h2 className="text-base font-medium text-foreground">메일을 선택하세요</h2>
            <p className="text-sm">왼쪽 목록에서 대화를 고르면 여기에 본문이 열립니다</p>
          </div>
        )}
      </div>
    );
  }

  return (
    <div className={mergeClassNames('relative flex h-full min-h-0 flex-col bg-background', className)}>
      {/* The loading text has a row of its own at the top, above the veil, so that it is never
          drawn over a button of the message below; the veil covers the whole pane. */}
      {isLoading && (
        <div role="status" className="relative z-20 flex shrink-0 items-center justify-center gap-2 border-b border-border bg-background px-4 py-1.5 text-sm text-muted-foreground">
          <Loader2 className="h-5 w-5 animate-spin" aria-hidden />
          Loading email...
        </div>
      )}
      <MessageView {...props} email={email} policy={policy} messageKey={`${email.id}\u0000${policy}`} detailsOpen={detailsOpen} onToggleDetails={() => setDetailsOpen((o) => !o)} />
      {isLoading && <div aria-hidden className="absolute inset-0 z-10 bg-background/60" />}
    </div>
  );
}

interface MessageViewProps extends EmailViewerProps {
  email: ViewedEmail;
  policy: ExternalContentPolicy;
  /** The message and the policy: what the user did in the view holds for this key only. */
  messageKey: string;
  detailsOpen: boolean;
  onToggleDetails: () => void;
}

/** What the user did with one message in the view. */
interface MessageState {
  key: string;
  showExternal: boolean;
  sourceOpen: boolean;
}

const freshState = (key: string, policy: ExternalContentPolicy): MessageState => ({ key, showExternal: policy === 'allow', sourceOpen: false });

/**
 * One message. Its view state (images shown, source open, the header's and the reply's own
 * state, the scroll position) starts anew with each message and policy; the view itself stays,
 * so the mail frame is written again instead of being made anew.
 */
function MessageView({ email, policy, messageKey, detailsOpen, onToggleDetails, isLoading = false, ...actions }: MessageViewProps) {
  const [kept, setKept] = useState<MessageState>(() => freshState(messageKey, policy));
  // Another message drops what was done with the last one (coming back to it starts anew too).
  if (kept.key !== messageKey) setKept(freshState(messageKey, policy));
  const state = kept.key === messageKey ? kept : freshState(messageKey, policy);
  const change = (update: Partial<MessageState>) => setKept({ ...state, ...update });
  const block = policy === 'block' || (policy === 'ask' && !state.showExternal);
  const body = useRenderedBody(email, 'viewer', block);
  const source = useMemo(() => (state.sourceOpen ? sourceText(email) : ''), [state.sourceOpen, email]);
  const scrollRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [messageKey]);

  return (
    <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto" data-email-viewer={email.id}>
      <ViewerHeader
        key={`header:${messageKey}`}
        email={email}
        isLoading={isLoading}
        onReply={actions.onReply}
        onReplyAll={actions.onReplyAll}
        onForward={actions.onForward}
        onArchive={actions.onArchive}
        onDelete={actions.onDelete}
        onToggleStar={actions.onToggleStar}
        onSpam={actions.onSpam}
        onMarkAsRead={actions.onMarkAsRead}
        onSetColorTag={actions.onSetColorTag}
        onViewSource={() => change({ sourceOpen: true })}
      />
      <ViewerSender key={`sender:${messageKey}`} email={email} detailsOpen={detailsOpen} onToggleDetails={onToggleDetails} />
      <div className="space-y-4 px-6 pb-6">
        {policy === 'ask' && body.blocked && !state.showExternal && (
          <div key={`bar:${messageKey}`} role="status" className="flex items-center gap-3 rounded-md border border-border bg-muted px-3 py-2 text-sm">
            <button type="button" onClick={() => change({ showExternal: true })} className="shrink-0 whitespace-nowrap rounded-md bg-primary px-3 py-1 text-sm text-primary-foreground">
              이미지 표시
            </button>
          </div>
        )}
        {email.attachments && email.attachments.length > 0 && <ViewerAttachments key={`attachments:${messageKey}`} attachments={email.attachments} owner={email} onDownload={actions.onDownloadAttachment} />}
        <div className="rounded-lg border border-border p-4">
          <MailBody body={body} profile="viewer" allowRemote={!block} />
        </div>
        <QuickReply key={`reply:${messageKey}`} currentUserName={actions.currentUserName} currentUserEmail={actions.currentUserEmail} onReply={actions.onReply} onQuickReply={actions.onQuickReply} onTextChange={actions.onQuickReplyText} />
      </div>
      {state.sourceOpen && <SourceDialog key={`source:${messageKey}`} source={source} onClose={() => change({ sourceOpen: false })} />}
    </div>
  );
}
