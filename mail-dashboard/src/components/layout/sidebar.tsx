// The reorder list of `m` components: its drag and layout features come from the root's LazyMotion.
import { Reorder } from 'framer-motion/m';
import { ChevronDown, ChevronRight, ChevronUp, LogOut, Menu, PenSquare, Search, Settings, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { useLocale, useTranslations } from '../../../../web/src/shims/next-intl';
import { useRouter } from '../../../../web/src/shims/next-navigation';
import type { Mailbox } from '../../lib/local-http-mail-map';
import { buildMailboxTree, mergeClassNames, type MailboxNode } from '../../lib/utils';
import { Button } from '../ui/button';
import { Input } from '../ui/input';
import { MailboxTreeNode, ReorderableTreeNode } from './mailbox-tree-node';
import { chooseExpanded, readExpanded, storeAccountOrder, storeExpanded } from './sidebar-state';

export interface SidebarProps {
  mailboxes?: Mailbox[];
  selectedMailbox?: string;
  onMailboxSelect: (id: string) => void;
  onCompose?: () => void;
  onLogout?: () => void;
  onSearch?: (query: string) => void;
  onClearSearch: () => void;
  activeSearchQuery?: string;
  isPushConnected?: boolean;
  emptyMailboxContent?: ReactNode;
  className?: string;
}

function findNode(nodes: MailboxNode[], id: string): MailboxNode | undefined {
  for (const n of nodes) {
    if (n.id === id) return n;
    const below = findNode(n.children, id);
    if (below) return below;
  }
  return undefined;
}

function isTyping(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
}

export function Sidebar({
  mailboxes = [],
  selectedMailbox = '',
  onMailboxSelect,
  onCompose,
  onLogout,
  onSearch,
  onClearSearch,
  activeSearchQuery = '',
  isPushConnected = false,
  emptyMailboxContent,
  className,
}: SidebarProps) {
  const t = useTranslations('sidebar');
  const locale = useLocale();
  const router = useRouter();
  const [collapsed, setCollapsed] = useState(false);
  const [search, setSearch] = useState(activeSearchQuery);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [menuOpen, setMenuOpen] = useState(false);
  const [orderVersion, setOrderVersion] = useState(0);
  // Top-level order while a root is being dragged; null otherwise.
  const [dragOrder, setDragOrder] = useState<string[] | null>(null);
  const dragOrderRef = useRef<string[] | null>(null);

  // The field follows the active query whenever that changes.
  const [shownQuery, setShownQuery] = useState(activeSearchQuery);
  if (shownQuery !== activeSearchQuery) {
    setShownQuery(activeSearchQuery);
    setSearch(activeSearchQuery);
  }

  // Built anew whenever the list or the stored account order changes.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const tree = useMemo(() => buildMailboxTree(mailboxes), [mailboxes, orderVersion]);

  useEffect(() => {
    if (mailboxes.length === 0) return;
    const choice = chooseExpanded(buildMailboxTree(mailboxes), readExpanded());
    if (choice.store) storeExpanded(choice.store);
    // The expanded set comes from local storage, which lives outside React.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setExpanded(new Set(choice.expanded));
  }, [mailboxes]);

  const toggle = useCallback((id: string) => {
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      storeExpanded(next);
      return next;
    });
  }, []);

  // Left and Right fold and unfold the selected node.
  useEffect(() => {
    if (collapsed || !selectedMailbox) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
      if (isTyping(event.target)) return;
      const node = findNode(tree, selectedMailbox);
      if (!node || node.children.length === 0) return;
      const open = expanded.has(node.id);
      if ((event.key === 'ArrowRight' && !open) || (event.key === 'ArrowLeft' && open)) toggle(node.id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [collapsed, selectedMailbox, tree, expanded, toggle]);

  const byId = useMemo(() => new Map(tree.map((n) => [n.id, n])), [tree]);
  const topIds = dragOrder ?? tree.map((n) => n.id);

  const onReorder = (ids: string[]) => {
    dragOrderRef.current = ids;
    setDragOrder(ids);
  };
  const onDrop = () => {
    const ids = dragOrderRef.current;
    dragOrderRef.current = null;
    setDragOrder(null);
    if (ids && storeAccountOrder(ids)) setOrderVersion((v) => v + 1);
  };

  const clear = () => {
    setSearch('');
    onClearSearch();
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (onSearch && search.trim() !== '') onSearch(search);
    // A blank field confirmed is no search for blanks: it leaves the search that runs.
    else if (activeSearchQuery !== '') clear();
  };
  const escape = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Escape' || (search === '' && activeSearchQuery === '')) return;
    // The field's key handler keeps the key from the page's shortcuts on its own.
    event.preventDefault();
    clear();
  };

  const nodeProps = { selectedMailbox, expanded, collapsed, onSelect: onMailboxSelect, onToggle: toggle, expandLabel: t('expand'), collapseLabel: t('collapse') };

  return (
    <aside
      aria-label="Mailboxes"
      className={mergeClassNames(
        'flex h-full shrink-0 flex-col overflow-hidden border-r border-border bg-secondary transition-[width] duration-300',
        collapsed ? 'w-16' : 'w-72',
        className,
      )}
    >
      <div className={mergeClassNames('flex items-center gap-2 p-3', collapsed && 'justify-center px-2')}>
        <Button variant="ghost" size="icon" aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'} onPress={() => setCollapsed((c) => !c)}>
          <Menu className="h-5 w-5" aria-hidden />
        </Button>
        {!collapsed && (
          <Button size="sm" className="flex-1" isDisabled={!onCompose} onPress={onCompose} startContent={<PenSquare className="h-4 w-4" aria-hidden />}>
            {t('compose')}
          </Button>
        )}
      </div>

      {!collapsed && (
        <form role="search" className="px-3 pb-2" onSubmit={submit}>
          <Input
            aria-label={t('search_placeholder')}
            data-search-input=""
            placeholder={t('search_placeholder')}
            value={search}
            onValueChange={setSearch}
            onKeyDown={escape}
            isDisabled={!onSearch}
            size="sm"
            startContent={<Search className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />}
            endContent={
              search !== '' ? (
                <button type="button" aria-label="Clear search" className="rounded p-0.5 text-muted-foreground hover:text-foreground" onClick={clear}>
                  <X className="h-3.5 w-3.5" aria-hidden />
                </button>
              ) : null
            }
          />
        </form>
      )}

      <nav className="min-h-0 flex-1 overflow-y-auto px-2 pb-2" aria-label="Mailbox tree">
        {mailboxes.length === 0 ? (
          <div className="px-2 py-3 text-sm text-muted-foreground">{collapsed ? null : (emptyMailboxContent ?? t('loading_mailboxes'))}</div>
        ) : (
          <Reorder.Group as="div" axis="y" role="tree" values={topIds} onReorder={onReorder} className="flex flex-col gap-0.5">
            {topIds.map((id) => {
              const node = byId.get(id);
              return node ? <ReorderableTreeNode key={id} node={node} {...nodeProps} onDrop={onDrop} /> : null;
            })}
          </Reorder.Group>
        )}
      </nav>

      {!collapsed && (
        <div className="relative shrink-0">
          <div
            className={mergeClassNames(
              'absolute inset-x-0 bottom-full z-10 border-t border-border bg-secondary px-2 py-1 transition-transform duration-300',
              menuOpen ? 'visible translate-y-0' : 'invisible translate-y-full',
            )}
            aria-hidden={!menuOpen}
          >
            <button
              type="button"
              className="flex w-full items-center gap-2 rounded-md px-2 py-2 text-sm hover:bg-muted"
              onClick={() => router.push(`/${locale}/settings`)}
              tabIndex={menuOpen ? 0 : -1}
            >
              <Settings className="h-4 w-4" aria-hidden />
              <span className="flex-1 text-left">{t('settings')}</span>
              <ChevronRight className="h-4 w-4 text-muted-foreground" aria-hidden />
            </button>
            {onLogout && (
              <button type="button" className="flex w-full items-center gap-2 rounded-md px-2 py-2 text-sm hover:bg-muted" onClick={onLogout} tabIndex={menuOpen ? 0 : -1}>
                <LogOut className="h-4 w-4" aria-hidden />
                <span className="flex-1 text-left">{t('sign_out')}</span>
              </button>
            )}
          </div>
          <button
            type="button"
            aria-expanded={menuOpen}
            className="relative z-20 flex w-full items-center gap-2 border-t border-border bg-secondary px-4 py-3 text-sm hover:bg-muted"
            onClick={() => setMenuOpen((o) => !o)}
          >
            <Menu className="h-4 w-4" aria-hidden />
            <span>메뉴</span>
            <span
              role="img"
              aria-label={isPushConnected ? t('push_connected') : t('push_disconnected')}
              title={isPushConnected ? t('push_connected') : t('push_disconnected')}
              className={mergeClassNames('h-2 w-2 rounded-full', isPushConnected ? 'bg-green-500' : 'bg-gray-400')}
            />
            <span className="flex-1" />
            {menuOpen ? <ChevronUp className="h-4 w-4" aria-hidden /> : <ChevronDown className="h-4 w-4" aria-hidden />}
          </button>
        </div>
      )}
    </aside>
  );
}

export { MailboxTreeNode };
