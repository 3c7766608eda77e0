import type { ReactNode, RefObject } from 'react';
import { Archive, File, Folder, FolderInput, Forward, Inbox, Mail, MailOpen, Palette, Reply, ReplyAll, Send, ShieldAlert, Star, Trash2, X } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import type { ContextMenuPosition } from '../../hooks/use-context-menu';
import type { Email, Mailbox } from '../../lib/local-http-mail-map';
import { getColorTag } from '../../lib/thread-utils';
import { mergeClassNames } from '../../lib/utils';
import { ContextMenu, ContextMenuItem, ContextMenuLabel, ContextMenuSeparator, ContextSubmenu } from '../ui/context-menu';
import { COLOR_TAGS } from './color-tags';
import { moveTargets } from './email-context-menu-logic';

export interface EmailContextMenuProps {
  email: Email | null;
  position: ContextMenuPosition;
  isOpen: boolean;
  onClose: () => void;
  menuRef?: RefObject<HTMLDivElement | null>;
  mailboxes: Mailbox[];
  selectedMailbox: string;
  isMultiSelect: boolean;
  selectedCount: number;
  onReply?: (email: Email) => void;
  onReplyAll?: (email: Email) => void;
  onForward?: (email: Email) => void;
  onMarkAsRead?: (email: Email, read: boolean) => void;
  onToggleStar?: (email: Email) => void;
  onArchive?: (email: Email) => void;
  onSpam?: (email: Email) => void;
  onDelete?: (email: Email) => void;
  onSetColorTag?: (emailId: string, color: string | null) => void;
  onMoveToMailbox?: (emailId: string, mailboxId: string) => void;
  onBatchMarkAsRead?: (read: boolean) => void;
  onBatchMoveToMailbox?: (mailboxId: string) => void;
  onBatchDelete?: () => void;
}

const ROLE_ICONS: Record<string, ReactNode> = {
  inbox: <Inbox className="h-4 w-4" />,
  sent: <Send className="h-4 w-4" />,
  drafts: <File className="h-4 w-4" />,
  trash: <Trash2 className="h-4 w-4" />,
  archive: <Archive className="h-4 w-4" />,
};

export function EmailContextMenu(props: EmailContextMenuProps) {
  const t = useTranslations('context_menu');
  const { email, position, isOpen, onClose, menuRef, mailboxes, selectedMailbox, isMultiSelect, selectedCount } = props;
  if (!email) return null;

  // An item whose action is given runs it and closes the menu; one without is disabled.
  const run = (action: (() => void) | undefined) => (action ? () => (action(), onClose()) : undefined);
  const unread = email.keywords?.$seen !== true;
  const flagged = email.keywords?.$flagged === true;
  const color = getColorTag(email.keywords);
  const targets = moveTargets(email, mailboxes, selectedMailbox);

  const markAction = isMultiSelect
    ? props.onBatchMarkAsRead && (() => props.onBatchMarkAsRead!(unread))
    : props.onMarkAsRead && (() => props.onMarkAsRead!(email, unread));
  const moveAction = (mailboxId: string) =>
    isMultiSelect ? props.onBatchMoveToMailbox && (() => props.onBatchMoveToMailbox!(mailboxId)) : props.onMoveToMailbox && (() => props.onMoveToMailbox!(email.id, mailboxId));
  const deleteAction = isMultiSelect ? props.onBatchDelete : props.onDelete && (() => props.onDelete!(email));
  const single = (action: ((e: Email) => void) | undefined) => action && (() => action(email));

  return (
    <ContextMenu isOpen={isOpen} position={position} onClose={onClose} menuRef={menuRef} label={email.subject}>
      {isMultiSelect ? (
        <ContextMenuLabel text={t('items_selected', { count: selectedCount })} />
      ) : (
        <>
          <ContextMenuItem icon={<Reply className="h-4 w-4" />} label={t('reply')} action={run(single(props.onReply))} disabled={!props.onReply} />
          <ContextMenuItem icon={<ReplyAll className="h-4 w-4" />} label={t('reply_all')} action={run(single(props.onReplyAll))} disabled={!props.onReplyAll} />
          <ContextMenuItem icon={<Forward className="h-4 w-4" />} label={t('forward')} action={run(single(props.onForward))} disabled={!props.onForward} />
          <ContextMenuSeparator />
        </>
      )}
      <ContextMenuItem
        icon={unread ? <MailOpen className="h-4 w-4" /> : <Mail className="h-4 w-4" />}
        label={unread ? t('mark_read') : t('mark_unread')}
        action={run(markAction)}
        disabled={!markAction}
      />
      {!isMultiSelect && (
        <ContextMenuItem
          icon={<Star className={mergeClassNames('h-4 w-4', flagged && 'fill-yellow-400 text-yellow-400')} />}
          label={flagged ? t('unstar') : t('star')}
          action={run(single(props.onToggleStar))}
          disabled={!props.onToggleStar}
        />
      )}
      <ContextMenuSeparator />
      {targets.length > 0 && (
        <ContextSubmenu icon={<FolderInput className="h-4 w-4" />} label={t('move_to')}>
          {targets.map((m) => (
            <ContextMenuItem
              key={m.id}
              icon={ROLE_ICONS[m.role ?? ''] ?? <Folder className="h-4 w-4" />}
              label={m.name}
              action={run(moveAction(m.id))}
              disabled={!moveAction(m.id)}
            />
          ))}
        </ContextSubmenu>
      )}
      <ContextMenuItem icon={<Archive className="h-4 w-4" />} label={t('archive')} action={run(single(props.onArchive))} disabled={!props.onArchive} />
      <ContextMenuItem icon={<ShieldAlert className="h-4 w-4" />} label={t('spam')} action={run(single(props.onSpam))} disabled={!props.onSpam} />
      <ContextMenuSeparator />
      {!isMultiSelect && (
        <ContextSubmenu icon={<Palette className="h-4 w-4" />} label={t('color_tag')}>
          <li role="none" className="flex flex-wrap gap-1.5 px-3 py-2">
            {COLOR_TAGS.map((c) => (
              <button
                key={c.value}
                type="button"
                role="menuitemradio"
                aria-checked={color === c.value}
                aria-label={c.name}
                title={c.name}
                disabled={!props.onSetColorTag}
                onClick={(e) => {
                  e.stopPropagation();
                  if (!props.onSetColorTag) return;
                  props.onSetColorTag(email.id, c.value);
                  onClose();
                }}
                className={mergeClassNames('h-6 w-6 rounded-full', c.swatch, color === c.value && 'ring-2 ring-foreground ring-offset-2 ring-offset-background')}
              />
            ))}
          </li>
          {color !== null && (
            <>
              <ContextMenuSeparator />
              <ContextMenuItem
                icon={<X className="h-4 w-4" />}
                label={t('remove_color')}
                action={run(props.onSetColorTag && (() => props.onSetColorTag!(email.id, null)))}
                disabled={!props.onSetColorTag}
              />
            </>
          )}
        </ContextSubmenu>
      )}
      <ContextMenuSeparator />
      <ContextMenuItem icon={<Trash2 className="h-4 w-4" />} label={t('delete')} action={run(deleteAction)} disabled={!deleteAction} destructive />
    </ContextMenu>
  );
}
