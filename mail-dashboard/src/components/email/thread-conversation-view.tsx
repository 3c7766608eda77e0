import { useCallback, useState } from 'react';
import { ArrowLeft, Loader2 } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import type { Email } from '../../lib/local-http-mail-map';
import type { EmailThread } from '../../lib/thread-utils';
import { mergeClassNames } from '../../lib/utils';
import { initialExpanded } from './conversation-logic';
import { ConversationMessageCard } from './conversation-message-card';

export interface ThreadConversationViewProps {
  thread: EmailThread | null;
  emails: Email[];
  isLoading?: boolean;
  onBack: () => void;
  onReply?: (email: Email) => void;
  onReplyAll?: (email: Email) => void;
  onForward?: (email: Email) => void;
  /** Called with the attachment and the message whose card holds it. */
  onDownloadAttachment?: (blobId: string, name: string, type: string, owner: Email) => void;
  onMarkAsRead?: (emailId: string, read: boolean) => void;
  className?: string;
}

interface CardSets {
  emails: Email[];
  expanded: Set<string>;
  allowed: Set<string>;
}

const toggled = (set: Set<string>, id: string) => {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
};

export function ThreadConversationView({ thread, emails, isLoading = false, onBack, onReply, onReplyAll, onForward, onDownloadAttachment, onMarkAsRead, className }: ThreadConversationViewProps) {
  const t = useTranslations('threads');
  const tv = useTranslations('email_viewer');
  const [sets, setSets] = useState<CardSets>(() => ({ emails, expanded: initialExpanded(emails), allowed: new Set() }));
  // A new message list opens its cards anew and forgets the images allowed before.
  if (sets.emails !== emails) setSets({ emails, expanded: emails.length > 0 ? initialExpanded(emails) : sets.expanded, allowed: new Set() });

  const toggle = useCallback((id: string) => setSets((s) => ({ ...s, expanded: toggled(s.expanded, id) })), []);
  const allow = useCallback((id: string) => setSets((s) => ({ ...s, allowed: new Set(s.allowed).add(id) })), []);

  return (
    <div className={mergeClassNames('flex h-full min-h-0 flex-col bg-background', className)}>
      <header className="sticky top-0 z-10 flex items-center gap-2 border-b border-border bg-background px-2 py-2">
        <button type="button" aria-label="Go back" onClick={onBack} className="rounded-md p-2 hover:bg-muted">
          <ArrowLeft className="h-5 w-5" />
        </button>
        <div className="min-w-0 flex-1">
          <h1 className="truncate text-base font-semibold text-foreground">{thread?.latestEmail.subject || tv('no_subject')}</h1>
          <p className="text-xs text-muted-foreground">{t('messages_other', { count: emails.length })}</p>
        </div>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        {isLoading ? (
          <div className="flex items-center justify-center gap-2 py-10 text-sm text-muted-foreground">
            <Loader2 className="h-5 w-5 animate-spin" aria-hidden />
            {t('loading')}
          </div>
        ) : (
          <div className="space-y-3">
            {emails.map((email) => (
              <ConversationMessageCard
                key={email.id}
                email={email}
                expanded={sets.expanded.has(email.id)}
                onToggle={toggle}
                externalAllowed={sets.allowed.has(email.id)}
                onAllowExternal={allow}
                onReply={onReply}
                onReplyAll={onReplyAll}
                onForward={onForward}
                onDownloadAttachment={onDownloadAttachment}
                onMarkAsRead={onMarkAsRead}
              />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
