import { memo, type MouseEvent } from 'react';
import { Avatar } from '../ui/avatar';
import { Paperclip, Star } from 'lucide-react';
import type { Email } from '../../lib/local-http-mail-map';
import { formatRelativeTime, mergeClassNames } from '../../lib/utils';

export interface ThreadEmailItemProps {
  email: Email;
  selected: boolean;
  isLast: boolean;
  onClick: (email: Email) => void;
  onContextMenu: (event: MouseEvent, email: Email) => void;
}

/** One message of an expanded thread in the list. */
export const ThreadEmailItem = memo(function ThreadEmailItem({ email, selected, isLast, onClick, onContextMenu }: ThreadEmailItemProps) {
  const sender = email.from[0];
  const name = sender?.name || sender?.email?.split('@')[0] || 'Unknown';
  const unread = email.keywords?.$seen !== true;
  return (
    <div
      role="option"
      aria-selected={selected}
      tabIndex={-1}
      onClick={() => onClick(email)}
      onContextMenu={(e) => onContextMenu(e, email)}
      className={mergeClassNames(
        'ml-12 flex cursor-pointer items-center gap-2 border-l-2 border-transparent py-2 pl-3 pr-4 text-sm hover:bg-muted',
        selected ? 'border-l-primary bg-accent' : unread && 'bg-accent/30',
        !isLast && 'border-b border-b-border',
      )}
    >
      {unread && <span aria-hidden className="h-2 w-2 shrink-0 rounded-full bg-blue-500" />}
      <Avatar name={sender?.name} email={sender?.email} size="sm" className="h-6 w-6 shrink-0 text-tiny" />
      <span className={mergeClassNames('max-w-[150px] shrink-0 truncate', unread ? 'font-bold text-foreground' : 'text-muted-foreground')}>{name}</span>
      {email.keywords?.$flagged === true && <Star aria-hidden className="h-3.5 w-3.5 shrink-0 fill-yellow-400 text-yellow-400" />}
      {email.hasAttachment && <Paperclip aria-hidden className="h-3.5 w-3.5 shrink-0 text-muted-foreground" />}
      <span className="min-w-0 flex-1 truncate text-muted-foreground">{email.preview || 'No preview'}</span>
      <span className={mergeClassNames('shrink-0 text-xs', unread ? 'font-medium text-primary' : 'text-muted-foreground')}>{formatRelativeTime(email.receivedAt)}</span>
    </div>
  );
});
