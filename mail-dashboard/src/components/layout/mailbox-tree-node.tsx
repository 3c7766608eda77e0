import { useDragControls, type DragControls } from 'framer-motion';
import { Reorder } from 'framer-motion/m';
import {
  Archive,
  ChevronDown,
  ChevronRight,
  File,
  Folder,
  FolderOpen,
  GripVertical,
  Inbox,
  Send,
  Star,
  Trash2,
  User,
  Users,
  type LucideIcon,
} from 'lucide-react';
import { createElement, memo } from 'react';
import type { MailboxNode } from '../../lib/utils';
import { mergeClassNames } from '../../lib/utils';
import { ACCOUNT_ROOT_PREFIX } from './sidebar-state';

const ICON_RULES: { role: string; names: string[]; icon: LucideIcon }[] = [
  { role: 'inbox', names: ['inbox', '받은편지함'], icon: Inbox },
  { role: 'sent', names: ['sent', '보낸'], icon: Send },
  { role: 'drafts', names: ['draft', '임시'], icon: File },
  { role: 'trash', names: ['trash', '휴지'], icon: Trash2 },
  { role: 'archive', names: ['archive', '전체보관'], icon: Archive },
  { role: 'junk', names: ['spam', '스팸'], icon: Trash2 },
  { role: 'flagged', names: ['star', 'flag', '별표'], icon: Star },
];

/** The icon of a tree row: folders for nodes with children, otherwise by role or by name. */
export function mailboxIcon(node: Pick<MailboxNode, 'id' | 'name' | 'role' | 'children'>, expanded: boolean): LucideIcon {
  if (node.id === 'shared-folders-root') return expanded ? FolderOpen : Users;
  if (node.id.startsWith('shared-account-')) return expanded ? FolderOpen : User;
  if (node.children.length > 0) return expanded ? FolderOpen : Folder;
  const name = node.name.toLowerCase();
  for (const rule of ICON_RULES) {
    if (node.role === rule.role) return rule.icon;
    // "받은편지함" must be the whole name; the other words may appear anywhere in it.
    if (rule.role === 'inbox' ? name.includes('inbox') || name === '받은편지함' : rule.names.some((n) => name.includes(n))) return rule.icon;
  }
  return Inbox;
}

export function isSelectable(node: Pick<MailboxNode, 'id' | 'myRights'>): boolean {
  return !node.id.startsWith('shared-') && !node.id.startsWith(ACCOUNT_ROOT_PREFIX) && node.myRights?.mayReadItems === true;
}

export interface MailboxTreeNodeProps {
  node: MailboxNode;
  selectedMailbox: string;
  expanded: ReadonlySet<string>;
  collapsed: boolean;
  onSelect: (id: string) => void;
  onToggle: (id: string) => void;
  /** Starts dragging the account root this row belongs to (top-level rows only). */
  dragControls?: DragControls;
  expandLabel: string;
  collapseLabel: string;
}

export const MailboxTreeNode = memo(function MailboxTreeNode({ node, selectedMailbox, expanded, collapsed, onSelect, onToggle, dragControls, expandLabel, collapseLabel }: MailboxTreeNodeProps) {
  const hasChildren = node.children.length > 0;
  const isExpanded = expanded.has(node.id);
  const selected = node.id === selectedMailbox;
  const selectable = isSelectable(node);
  const readable = node.myRights?.mayReadItems === true;
  const shared = node.isShared === true || node.id.startsWith('shared-');
  const icon = mailboxIcon(node, isExpanded);
  const indent = node.depth * 16;
  const accountRoot = node.id.startsWith(ACCOUNT_ROOT_PREFIX);
  const iconTint = mergeClassNames(
    'h-4 w-4 shrink-0',
    node.depth > 0 && !hasChildren && 'text-muted-foreground',
    shared && 'text-blue-500',
    hasChildren && isExpanded && 'text-primary',
    selected && 'text-accent-foreground',
    !readable && 'opacity-60',
  );

  return (
    <div role="treeitem" aria-expanded={hasChildren ? isExpanded : undefined} aria-selected={selected} data-mailbox-id={node.id}>
      <div
        className={mergeClassNames(
          'group relative flex items-center rounded-md text-sm',
          selected ? 'bg-accent text-accent-foreground' : 'hover:bg-muted',
          node.depth === 0 && 'font-medium',
        )}
      >
        {accountRoot && !collapsed && dragControls && (
          <span
            aria-label="Drag to reorder"
            title="Drag to reorder"
            className="flex h-8 w-4 shrink-0 cursor-grab touch-none items-center justify-center text-muted-foreground active:cursor-grabbing"
            data-drag-handle
            onPointerDown={(e) => {
              e.preventDefault();
              dragControls.start(e);
            }}
          >
            <GripVertical className="h-3.5 w-3.5" aria-hidden />
          </span>
        )}
        {hasChildren && (
          <button
            type="button"
            title={isExpanded ? 'Collapse' : 'Expand'}
            aria-label={`${isExpanded ? collapseLabel : expandLabel} ${node.name}`}
            className="flex h-6 w-6 shrink-0 items-center justify-center rounded text-muted-foreground hover:bg-muted-foreground/10"
            style={{ marginLeft: indent }}
            onClick={(e) => {
              e.stopPropagation();
              onToggle(node.id);
            }}
          >
            {isExpanded ? <ChevronDown className="h-4 w-4" aria-hidden /> : <ChevronRight className="h-4 w-4" aria-hidden />}
          </button>
        )}
        <button
          type="button"
          disabled={!selectable}
          title={collapsed ? node.name : undefined}
          aria-current={selected ? 'true' : undefined}
          className={mergeClassNames('flex min-w-0 flex-1 items-center gap-2 py-1.5 pr-2 text-left', selectable ? 'cursor-pointer' : 'cursor-default')}
          style={{ paddingLeft: hasChildren ? 4 : indent + 24 }}
          onClick={() => selectable && onSelect(node.id)}
        >
          {createElement(icon, { className: iconTint, 'aria-hidden': true })}
          {!collapsed && (
            <>
              <span className="min-w-0 flex-1 truncate">{node.name}</span>
              {node.unreadEmails > 0 && (
                <span
                  className={mergeClassNames(
                    'shrink-0 rounded-full px-1.5 text-xs font-semibold leading-5',
                    selected ? 'bg-primary text-primary-foreground' : 'bg-foreground text-background',
                  )}
                  aria-label={`unread ${node.unreadEmails}`}
                >
                  {node.unreadEmails}
                </span>
              )}
              <span className="shrink-0 text-xs tabular-nums text-muted-foreground" aria-label={`total ${node.totalEmails}`}>
                {node.totalEmails}
              </span>
            </>
          )}
        </button>
      </div>
      {hasChildren && isExpanded && !collapsed && (
        <div role="group">
          {node.children.map((child) => (
            <MailboxTreeNode
              key={child.id}
              node={child}
              selectedMailbox={selectedMailbox}
              expanded={expanded}
              collapsed={collapsed}
              onSelect={onSelect}
              onToggle={onToggle}
              expandLabel={expandLabel}
              collapseLabel={collapseLabel}
            />
          ))}
        </div>
      )}
    </div>
  );
});

/** One draggable top-level entry of the reorder list; it is dragged only through its grip. */
export function ReorderableTreeNode(props: Omit<MailboxTreeNodeProps, 'dragControls'> & { onDrop: () => void }) {
  const controls = useDragControls();
  const { onDrop, ...rest } = props;
  return (
    <Reorder.Item as="div" value={props.node.id} dragListener={false} dragControls={controls} onDragEnd={onDrop} className="relative">
      <MailboxTreeNode {...rest} dragControls={controls} />
    </Reorder.Item>
  );
}
