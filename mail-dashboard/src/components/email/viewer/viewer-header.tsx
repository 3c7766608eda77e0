import type { ReactNode } from 'react';
import { Archive, ChevronDown, Loader2, Mail, MoreHorizontal, Paperclip, Reply, ShieldAlert, Star, Tag, Trash2 } from 'lucide-react';
import { useTranslations } from '../../../../../web/src/shims/next-intl';
import { formatViewerDate } from '../../../lib/mail-reading';
import type { ViewedEmail } from '../../../lib/mail-renderer/record';
import { getColorTag } from '../../../lib/thread-utils';
import { mergeClassNames } from '../../../lib/utils';
import { COLOR_TAGS } from '../color-tags';
import { HoverMenu, HoverMenuItem } from './hover-menu';

export interface ViewerHeaderProps {
  email: ViewedEmail;
  isLoading: boolean;
  onReply?: () => void;
  onReplyAll?: () => void;
  onForward?: () => void;
  onArchive?: () => void;
  onDelete?: () => void;
  onToggleStar?: () => void;
  onSpam?: () => void;
  onMarkAsRead?: (emailId: string, read: boolean) => void;
  onSetColorTag?: (emailId: string, color: string | null) => void;
  onViewSource: () => void;
}

const TAG_COLORS: Record<string, string> = {
  red: 'text-red-500',
  orange: 'text-orange-500',
  yellow: 'text-yellow-500',
  green: 'text-green-500',
  blue: 'text-blue-500',
  purple: 'text-purple-500',
  pink: 'text-pink-500',
};

function IconButton({ label, onClick, children, wideOnly = false }: { label: string; onClick?: () => void; children: ReactNode; wideOnly?: boolean }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={onClick}
      className={mergeClassNames('items-center rounded-md p-2 text-muted-foreground hover:bg-muted hover:text-foreground', wideOnly ? 'hidden md:inline-flex' : 'inline-flex')}
    >
      {children}
    </button>
  );
}

export function ViewerHeader(props: ViewerHeaderProps) {
  const { email, isLoading } = props;
  const t = useTranslations('email_viewer');
  const flagged = email.keywords?.$flagged === true;
  const color = getColorTag(email.keywords);
  return (
    <header className="border-b border-border px-6 py-4">
      <div className="flex flex-wrap-reverse items-start justify-end gap-x-3 gap-y-1">
        <div className="min-w-[min(100%,16rem)] flex-1">
          <h1 className="break-words text-xl font-semibold text-foreground">{email.subject || t('no_subject')}</h1>
          <div className="mt-1 flex flex-wrap items-center gap-2 text-sm text-muted-foreground">
            <time dateTime={email.receivedAt}>{formatViewerDate(email.receivedAt)}</time>
            {email.hasAttachment && (
              <span className="flex items-center gap-1">
                <Paperclip className="h-3.5 w-3.5" aria-hidden />
                <span className="hidden md:inline">{t('attachments')}</span>
              </span>
            )}
            {email.keywords?.$important === true && <span className="rounded bg-amber-100 px-1.5 py-0.5 text-xs font-medium text-amber-800 dark:bg-amber-900/40 dark:text-amber-200">중요</span>}
            {isLoading && (
              <span className="hidden items-center gap-1 md:flex">
                <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden />
                불러오는 중...
              </span>
            )}
          </div>
        </div>
        {/* Never wider than the pane: actions that do not fit go to a second row. */}
        <div role="toolbar" aria-label="More actions" className="-mr-2 -mt-1 flex max-w-full flex-wrap items-center justify-end gap-0.5">
          <button type="button" title={t('reply')} aria-label={t('reply')} onClick={props.onReply} className="inline-flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-md p-2 text-muted-foreground hover:bg-muted hover:text-foreground">
            <Reply className="h-4 w-4" aria-hidden />
            <span className="hidden text-sm md:inline">{t('reply')}</span>
          </button>
          <HoverMenu label="More reply options" icon={<ChevronDown className="h-4 w-4" />} className="hidden md:block">
            <HoverMenuItem label={t('reply_all')} onClick={props.onReplyAll} />
            <HoverMenuItem label={t('forward')} onClick={props.onForward} />
          </HoverMenu>
          <IconButton label={t('archive')} onClick={props.onArchive} wideOnly>
            <Archive className="h-4 w-4" />
          </IconButton>
          <IconButton label={t('delete')} onClick={props.onDelete}>
            <Trash2 className="h-4 w-4" />
          </IconButton>
          <IconButton label={flagged ? t('unstar') : t('star')} onClick={props.onToggleStar} wideOnly>
            <Star className={mergeClassNames('h-4 w-4', flagged && 'fill-yellow-400 text-yellow-400')} />
          </IconButton>
          <IconButton label={t('spam')} onClick={props.onSpam} wideOnly>
            <ShieldAlert className="h-4 w-4" />
          </IconButton>
          {props.onMarkAsRead && (
            <IconButton label={t('mark_unread')} onClick={() => props.onMarkAsRead!(email.id, false)} wideOnly>
              <Mail className="h-4 w-4" />
            </IconButton>
          )}
          <HoverMenu label="Set color" role="group" icon={<Tag className={mergeClassNames('h-4 w-4', color ? TAG_COLORS[color] : 'text-muted-foreground')} />} className="hidden md:block">
            <div className="flex gap-1.5 px-3 py-2">
              {COLOR_TAGS.map((c) => (
                <button
                  key={c.value}
                  type="button"
                  title={c.name}
                  aria-label={c.name}
                  aria-pressed={color === c.value}
                  onClick={() => props.onSetColorTag?.(email.id, c.value)}
                  className={mergeClassNames('h-5 w-5 rounded-full', c.swatch, color === c.value && 'ring-2 ring-foreground ring-offset-1 ring-offset-background')}
                />
              ))}
            </div>
            {color && (
              <>
                <div className="my-1 h-px bg-border" />
                <button type="button" onClick={() => props.onSetColorTag?.(email.id, null)} className="block w-full whitespace-nowrap px-3 py-1.5 text-left hover:bg-muted">
                  Remove color
                </button>
              </>
            )}
          </HoverMenu>
          <HoverMenu label="More actions" icon={<MoreHorizontal className="h-4 w-4" />}>
            <HoverMenuItem label={t('view_source')} onClick={props.onViewSource} />
            <HoverMenuItem label={t('print')} onClick={() => window.print()} />
          </HoverMenu>
        </div>
      </div>
    </header>
  );
}
