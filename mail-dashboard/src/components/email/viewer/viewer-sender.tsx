import type { MouseEvent } from 'react';
import { Avatar } from '../../ui/avatar';
import { ExternalLink } from 'lucide-react';
import { useTranslations } from '../../../../../web/src/shims/next-intl';
import { addressLabel, deliveryTime, senderName, unsubscribeTarget } from '../../../lib/mail-reading';
import { clickOpensLink, openableAddress, openInBrowser } from '../../../lib/mail-renderer/links';
import type { ViewedEmail } from '../../../lib/mail-renderer/record';

export interface ViewerSenderProps {
  email: ViewedEmail;
  detailsOpen: boolean;
  onToggleDetails: () => void;
}

export function ViewerSender({ email, detailsOpen, onToggleDetails }: ViewerSenderProps) {
  const t = useTranslations('email_viewer');
  const sender = email.from?.[0];
  const to = email.to ?? [];
  const target = unsubscribeTarget(email.listUnsubscribe);
  // The target opens in the user's browser through the shell; the window itself never navigates.
  const openTarget = (event: MouseEvent) => {
    event.preventDefault();
    const address = openableAddress(target);
    if (address && clickOpensLink(event.nativeEvent)) void openInBrowser(address);
  };
  return (
    <div className="flex gap-3 px-6 py-4">
      <Avatar name={sender?.name} email={sender?.email} size="md" className="shrink-0" />
      <div className="min-w-0 flex-1 text-sm">
        <div className="break-words">
          <span className="font-semibold text-foreground">{senderName(email.from)}</span>
          {sender?.name && sender.email && <span className="ml-1 text-muted-foreground">&lt;{sender.email}&gt;</span>}
        </div>
        <div className="text-muted-foreground">
          {t('to')}: {to.slice(0, 2).map(addressLabel).join(', ')}
          {to.length > 2 && (
            <button type="button" onClick={onToggleDetails} className="ml-1 text-primary hover:underline">
              +{to.length - 2} more
            </button>
          )}
        </div>
        {email.cc && email.cc.length > 0 && (
          <div className="text-muted-foreground">
            CC: {email.cc.map(addressLabel).join(', ')}
          </div>
        )}
        <div className="mt-1 flex flex-wrap items-center gap-3 text-xs">
          {email.listUnsubscribe !== undefined && (
            <a href={target} target="_blank" rel="noopener noreferrer" onClick={openTarget} onAuxClick={openTarget} className="flex items-center gap-1 text-primary hover:underline">
              수신거부
              <ExternalLink className="h-3 w-3" aria-hidden />
            </a>
          )}
          <button type="button" aria-expanded={detailsOpen} onClick={onToggleDetails} className="text-muted-foreground hover:text-foreground hover:underline">
            {detailsOpen ? '세부정보 숨기기' : '세부정보 보기'}
          </button>
        </div>
        {detailsOpen && <ViewerDetails email={email} />}
      </div>
    </div>
  );
}

function ViewerDetails({ email }: { email: ViewedEmail }) {
  const delivery = deliveryTime(email.sentAt, email.receivedAt);
  const replyTo = email.replyTo ?? [];
  const sender = email.from?.[0]?.email;
  const showReplyTo = replyTo.length > 0 && (sender === undefined || replyTo[0].email !== sender);
  const references = email.references ?? [];
  if (email.messageId === undefined && replyTo.length === 0 && delivery === null) return null;
  return (
    <section aria-label="Technical Details" className="mt-3 space-y-1 rounded-md bg-muted p-3 text-xs text-muted-foreground">
      <h3 className="font-semibold text-foreground">Technical Details</h3>
      {email.messageId !== undefined && (
        <div className="break-all">
          Message-ID: <span className="font-mono">{email.messageId}</span>
        </div>
      )}
      {showReplyTo && (
        <div className="flex flex-wrap items-center gap-1">
          Reply-To:
          {replyTo.map((a, i) => (
            <span key={i} className="rounded-full border border-border px-2 py-0.5">
              {a.name ? `${a.name} ` : ''}
              {a.email}
            </span>
          ))}
        </div>
      )}
      {delivery !== null && (
        <div>
          Delivery time: {delivery}
        </div>
      )}
      {references.length > 0 && (
        <div>
          Part of conversation: {references.length} previous message{references.length > 1 ? 's' : ''} in this thread
        </div>
      )}
    </section>
  );
}
