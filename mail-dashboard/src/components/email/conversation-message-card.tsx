import { memo } from 'react';
import { Avatar } from '../ui/avatar';
import { Download, Forward, Paperclip, Reply, ReplyAll, Star } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import type { Email } from '../../lib/local-http-mail-map';
import { attachmentKind, senderName, shownFileName } from '../../lib/mail-reading';
import type { ViewedEmail } from '../../lib/mail-renderer/record';
import { formatBytes, formatRelativeTime, mergeClassNames } from '../../lib/utils';
import { useSettingsStore } from '../../stores/settings-store';
import { useMarkReadWhenExpanded } from './conversation-logic';
import { MailBody, useRenderedBody } from './mail-body';
import { AttachmentIcon } from './viewer/attachment-icon';

export interface ConversationMessageCardProps {
  email: Email;
  expanded: boolean;
  onToggle: (emailId: string) => void;
  /** The user chose to load this card's images. */
  externalAllowed: boolean;
  onAllowExternal: (emailId: string) => void;
  onReply?: (email: Email) => void;
  onReplyAll?: (email: Email) => void;
  onForward?: (email: Email) => void;
  /** Called with the attachment and the card's own message, which owns it. */
  onDownloadAttachment?: (blobId: string, name: string, type: string, owner: Email) => void;
  onMarkAsRead?: (emailId: string, read: boolean) => void;
}

export const ConversationMessageCard = memo(function ConversationMessageCard(props: ConversationMessageCardProps) {
  const { email, expanded, onToggle, externalAllowed } = props;
  const unread = email.keywords?.$seen !== true;
  useMarkReadWhenExpanded(email, expanded, props.onMarkAsRead);
  return (
    <article
      aria-label={`${senderName(email.from)} — ${email.subject}`}
      className={mergeClassNames('rounded-lg border border-border bg-background', !expanded && unread && 'border-l-4 border-l-primary')}
      data-conversation-card={email.id}
    >
      <button type="button" aria-expanded={expanded} onClick={() => onToggle(email.id)} className="flex w-full items-start gap-3 p-3 text-left">
        <Avatar name={email.from[0]?.name} email={email.from[0]?.email} size="sm" className="shrink-0" />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1.5 text-sm">
            <span className={mergeClassNames('truncate font-medium', unread ? 'text-foreground' : 'text-muted-foreground')}>{senderName(email.from)}</span>
            {email.keywords?.$flagged === true && <Star aria-hidden className="h-3.5 w-3.5 shrink-0 fill-yellow-400 text-yellow-400" />}
            {email.hasAttachment && <Paperclip aria-hidden className="h-3.5 w-3.5 shrink-0 text-muted-foreground" />}
            <span className="ml-auto shrink-0 text-xs text-muted-foreground">{formatRelativeTime(email.receivedAt)}</span>
          </div>
          {!expanded && email.preview && <p className="mt-0.5 line-clamp-2 text-xs text-muted-foreground">{email.preview}</p>}
        </div>
      </button>
      {expanded && <CardContent {...props} allowed={externalAllowed} />}
    </article>
  );
});

function CardContent({ email, allowed, onAllowExternal, onReply, onReplyAll, onForward, onDownloadAttachment }: ConversationMessageCardProps & { allowed: boolean }) {
  const t = useTranslations('email_viewer');
  const policy = useSettingsStore((s) => s.externalContentPolicy);
  const block = policy !== 'allow' && !allowed;
  const body = useRenderedBody(email as ViewedEmail, 'card', block);
  return (
    <div className="space-y-3 border-t border-border px-3 pb-3 pt-3">
      {block && body.blocked && (
        <div role="status" className="flex flex-wrap items-center gap-2 rounded-md bg-muted px-3 py-2 text-xs">
          <span className="mr-auto text-muted-foreground">{t('external_content_warning')}</span>
          <button type="button" onClick={() => onAllowExternal(email.id)} className="shrink-0 whitespace-nowrap rounded-md bg-primary px-2.5 py-1 text-primary-foreground">
            {t('load_external_content')}
          </button>
        </div>
      )}
      <MailBody body={body} profile="card" allowRemote={!block} />
      {email.attachments && email.attachments.length > 0 && (
        <div className="flex flex-wrap gap-2">
          {email.attachments.map((a, i) => (
            <button
              key={`${a.blobId}-${i}`}
              type="button"
              onClick={() => a.blobId && onDownloadAttachment?.(a.blobId, a.name || 'attachment', a.type, email)}
              className="flex max-w-full items-center gap-2 rounded-md border border-border px-2.5 py-1.5 text-xs hover:bg-muted"
            >
              <AttachmentIcon kind={attachmentKind(a, 'card')} />
              <span className="truncate">{a.name ? shownFileName(a.name) : 'Attachment'}</span>
              <span className="shrink-0 text-muted-foreground">{formatBytes(a.size)}</span>
              <Download className="h-3.5 w-3.5 shrink-0" aria-hidden />
            </button>
          ))}
        </div>
      )}
      <div className="flex flex-wrap gap-2">
        {onReply && (
          <button type="button" onClick={() => onReply(email)} className="flex items-center gap-1.5 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-muted">
            <Reply className="h-4 w-4" aria-hidden />
            {t('reply')}
          </button>
        )}
        {onReplyAll && (
          <button type="button" onClick={() => onReplyAll(email)} className="flex items-center gap-1.5 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-muted">
            <ReplyAll className="h-4 w-4" aria-hidden />
            {t('reply_all')}
          </button>
        )}
        {onForward && (
          <button type="button" onClick={() => onForward(email)} className="flex items-center gap-1.5 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-muted">
            <Forward className="h-4 w-4" aria-hidden />
            {t('forward')}
          </button>
        )}
      </div>
    </div>
  );
}
