import { memo, type MouseEvent, type ReactNode } from 'react';
import { Paperclip, Star } from 'lucide-react';
import { twMerge } from 'tailwind-merge';

export interface EmailListItemSender {
  name?: string;
  email: string;
}

/** The row record a list row shows. */
export interface EmailListItemRecord {
  id: string;
  from: EmailListItemSender[];
  subject: string;
  preview?: string;
  receivedAt: string;
  isUnread: boolean;
  isStarred: boolean;
  hasAttachment: boolean;
}

export interface EmailListItemProps {
  email: EmailListItemRecord;
  isSelected?: boolean;
  onClick?: (event: MouseEvent<HTMLDivElement>) => void;
  onContextMenu?: (event: MouseEvent<HTMLDivElement>) => void;
  className?: string;
  senderLabel?: string;
  renderBadges?: () => ReactNode;
  renderActions?: () => ReactNode;
}

const WEEK_MS = 604_800_000;

// Made once: a formatter takes far longer to make than to use, and every row shows a date.
let formats: { time: Intl.DateTimeFormat; weekday: Intl.DateTimeFormat; day: Intl.DateTimeFormat } | null = null;
const listFormats = () =>
  (formats ??= {
    time: new Intl.DateTimeFormat('ko-KR', { hour: '2-digit', minute: '2-digit' }),
    weekday: new Intl.DateTimeFormat('ko-KR', { weekday: 'short' }),
    day: new Intl.DateTimeFormat('ko-KR', { month: 'short', day: 'numeric' }),
  });

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** The row's date: the time today, the weekday within a week, else month and day. */
export function formatListDate(value: string, now: Date = new Date()): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  const format = listFormats();
  if (sameDay(date, now)) return format.time.format(date);
  if (now.getTime() - date.getTime() < WEEK_MS) return format.weekday.format(date);
  return format.day.format(date);
}

/** The sender's initials in a circle, drawn like the design system's avatar without its pointer and focus handling. */
function RowAvatar({ name }: { name: string }) {
  return (
    <span className="relative z-0 box-border flex h-10 w-10 items-center justify-center overflow-hidden rounded-full bg-default align-middle text-tiny text-default-foreground">
      <span aria-label={name} role="img" className="absolute left-1/2 top-1/2 -translate-x-1/2 -translate-y-1/2 whitespace-nowrap text-center font-normal text-inherit">
        {initials(name)}
      </span>
    </span>
  );
}

export const EmailListItem = memo(function EmailListItem({ email, isSelected = false, onClick, onContextMenu, className, senderLabel, renderBadges, renderActions }: EmailListItemProps) {
  const sender = email.from[0];
  const label = senderLabel || sender?.name || sender?.email || 'Unknown';
  const unread = email.isUnread;
  return (
    <div
      role="option"
      aria-selected={isSelected}
      tabIndex={-1}
      onClick={onClick}
      onContextMenu={onContextMenu}
      className={twMerge(
        'flex cursor-pointer gap-3 border-b border-border px-4 py-3 transition-colors hover:bg-muted/60',
        isSelected ? 'bg-accent' : unread ? 'bg-accent/40' : '',
        className,
      )}
    >
      <div className="relative shrink-0">
        <RowAvatar name={label} />
        {unread && <span aria-hidden className="absolute -right-0.5 -top-0.5 h-2.5 w-2.5 rounded-full border-2 border-background bg-blue-500" />}
      </div>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className={twMerge('truncate text-sm', unread ? 'font-bold text-foreground' : 'text-muted-foreground')}>{label}</span>
          {renderBadges?.()}
          <span className={twMerge('ml-auto shrink-0 text-xs', unread ? 'font-medium text-primary' : 'text-muted-foreground')}>{formatListDate(email.receivedAt)}</span>
        </div>
        <div className="flex items-center gap-1.5">
          <span data-row-subject className={twMerge('min-w-0 flex-1 truncate text-sm', unread ? 'font-semibold text-foreground' : 'text-foreground/90')}>{email.subject || '(제목 없음)'}</span>
          {email.hasAttachment && <Paperclip aria-hidden className="h-3.5 w-3.5 shrink-0 text-muted-foreground" />}
          {renderActions ? renderActions() : email.isStarred && <Star aria-hidden className="h-4 w-4 shrink-0 fill-yellow-400 text-yellow-400" />}
        </div>
        {email.preview && <p className="mt-0.5 line-clamp-2 text-xs text-muted-foreground">{email.preview}</p>}
      </div>
    </div>
  );
});

function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  if (words.length >= 2) return (words[0].charAt(0) + words[words.length - 1].charAt(0)).toUpperCase();
  return words[0].slice(0, 2).toUpperCase();
}
