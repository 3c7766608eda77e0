import { useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { ChevronRight } from 'lucide-react';
import { mergeClassNames } from '../../lib/utils';
import type { ContextMenuPosition } from '../../hooks/use-context-menu';

export interface ContextMenuProps {
  isOpen: boolean;
  position: ContextMenuPosition;
  onClose: () => void;
  children?: ReactNode;
  menuRef?: RefObject<HTMLDivElement | null>;
  /** The menu's accessible name. */
  label?: string;
}

/** The element menus and dialogs are drawn into: the page's portal container, else the body. */
export function portalContainer(): HTMLElement {
  return document.querySelector<HTMLElement>('[data-portal-container]') ?? document.body;
}

const subscribeNothing = () => () => {};
const mountedOnClient = () => true;
const notMountedOnServer = () => false;

/** Moves a menu that turned out bigger than estimated back inside the window. */
function keepInside(box: HTMLElement | null) {
  if (!box) return;
  const rect = box.getBoundingClientRect();
  if (rect.bottom > window.innerHeight - 10) box.style.top = `${Math.max(10, window.innerHeight - rect.height - 10)}px`;
  if (rect.right > window.innerWidth - 10) box.style.left = `${Math.max(10, window.innerWidth - rect.width - 10)}px`;
}

export function ContextMenu({ isOpen, position, children, menuRef, label }: ContextMenuProps) {
  const mounted = useSyncExternalStore(subscribeNothing, mountedOnClient, notMountedOnServer);
  const ownRef = useRef<HTMLDivElement | null>(null);
  const boxRef = menuRef ?? ownRef;
  useLayoutEffect(() => keepInside(boxRef.current), [boxRef, isOpen, mounted, position.x, position.y]);
  if (!mounted || !isOpen) return null;
  return createPortal(
    <div
      ref={boxRef}
      role="menu"
      aria-orientation="vertical"
      aria-label={label}
      style={{ left: position.x, top: position.y }}
      className="fixed z-[1000] min-w-[200px] max-w-[260px] rounded-lg border border-border bg-background py-1 text-sm text-foreground shadow-lg"
      onContextMenu={(e) => e.preventDefault()}
    >
      <ul role="none" className="m-0 list-none p-0">
        {children}
      </ul>
    </div>,
    portalContainer(),
  );
}
ContextMenu.displayName = 'ContextMenu';

export interface ContextMenuItemProps {
  icon?: ReactNode;
  label: string;
  action?: () => void;
  disabled?: boolean;
  destructive?: boolean;
  shortcut?: string;
}

export function ContextMenuItem({ icon, label, action, disabled = false, destructive = false, shortcut }: ContextMenuItemProps) {
  return (
    <li role="none">
      <button
        type="button"
        role="menuitem"
        disabled={disabled}
        aria-disabled={disabled}
        onClick={(e) => {
          if (disabled) return;
          e.stopPropagation();
          action?.();
        }}
        className={mergeClassNames(
          'flex w-full items-center gap-2 px-3 py-1 text-[13px] leading-5 text-left hover:bg-muted focus:bg-muted focus:outline-none',
          disabled && 'cursor-default opacity-50 hover:bg-transparent',
          destructive && 'text-danger',
        )}
      >
        <span className="flex h-4 w-4 shrink-0 items-center justify-center" aria-hidden>
          {icon}
        </span>
        <span className="flex-1 truncate">{label}</span>
        {shortcut && <span className="ml-4 text-xs text-muted-foreground">{shortcut}</span>}
      </button>
    </li>
  );
}

export function ContextMenuSeparator() {
  return <li role="separator" className="my-1 h-px bg-border" />;
}

export function ContextMenuLabel({ text }: { text: string }) {
  return (
    <li role="none" className="px-3 py-1.5 text-xs font-semibold text-muted-foreground">
      {text}
    </li>
  );
}

export interface ContextSubmenuProps {
  icon?: ReactNode;
  label: string;
  children?: ReactNode;
}

/** Where a submenu panel goes: beside its item, moved up and made shorter so it stays inside the window. */
export interface SubmenuPlacement {
  toLeft: boolean;
  /** Offset of the panel's top from its item's top, in pixels (0 or less). */
  top: number;
  maxHeight: number;
}

const SUBMENU_MAX_HEIGHT = 300;
const WINDOW_MARGIN = 10;

export function submenuPlacement(item: Pick<DOMRect, 'top' | 'right'>, panelHeight: number, viewport: { width: number; height: number }): SubmenuPlacement {
  const toLeft = item.right + 200 > viewport.width - WINDOW_MARGIN;
  const maxHeight = Math.max(0, Math.min(SUBMENU_MAX_HEIGHT, viewport.height - 2 * WINDOW_MARGIN));
  const height = Math.min(panelHeight, maxHeight);
  const bottomLimit = viewport.height - WINDOW_MARGIN;
  const top = item.top + height > bottomLimit ? Math.max(WINDOW_MARGIN, bottomLimit - height) - item.top : 0;
  return { toLeft, top: Math.min(0, top), maxHeight };
}

export function ContextSubmenu({ icon, label, children }: ContextSubmenuProps) {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<SubmenuPlacement>({ toLeft: false, top: 0, maxHeight: SUBMENU_MAX_HEIGHT });
  const itemRef = useRef<HTMLLIElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!open || !itemRef.current) return;
    const rect = itemRef.current.getBoundingClientRect();
    const height = panelRef.current?.scrollHeight ?? 0;
    setPlacement(submenuPlacement(rect, height, { width: window.innerWidth, height: window.innerHeight }));
  }, [open]);
  return (
    <li ref={itemRef} role="none" className="relative" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button
        type="button"
        role="menuitem"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(e) => {
          e.stopPropagation();
          setOpen(true);
        }}
        className="flex w-full items-center gap-2 px-3 py-1 text-left text-[13px] leading-5 hover:bg-muted focus:bg-muted focus:outline-none"
      >
        <span className="flex h-4 w-4 shrink-0 items-center justify-center" aria-hidden>
          {icon}
        </span>
        <span className="flex-1 truncate">{label}</span>
        <ChevronRight className="h-4 w-4 text-muted-foreground" aria-hidden />
      </button>
      {open && (
        <div
          ref={panelRef}
          role="menu"
          aria-label={label}
          style={{ top: placement.top, maxHeight: placement.maxHeight }}
          className={mergeClassNames(
            'absolute z-[1001] min-w-[180px] overflow-y-auto rounded-lg border border-border bg-background py-1 shadow-lg',
            placement.toLeft ? 'right-full mr-1' : 'left-full ml-1',
          )}
        >
          <ul role="none" className="m-0 list-none p-0">
            {children}
          </ul>
        </div>
      )}
    </li>
  );
}
