import type { ReactNode } from 'react';
import { mergeClassNames } from '../../../lib/utils';

export interface HoverMenuProps {
  label: string;
  icon: ReactNode;
  children: ReactNode;
  className?: string;
  /** The panel is a menu of items, or a free panel (the colour swatches). */
  role?: 'menu' | 'group';
}

/** A button whose panel opens while the pointer is over it or focus is inside it. */
export function HoverMenu({ label, icon, children, className, role = 'menu' }: HoverMenuProps) {
  return (
    <div className={mergeClassNames('group relative', className)}>
      <button type="button" title={label} aria-label={label} aria-haspopup={role === 'menu' ? 'menu' : 'true'} className="rounded-md p-2 text-muted-foreground hover:bg-muted hover:text-foreground">
        {icon}
      </button>
      <div
        role={role}
        aria-label={label}
        className="invisible absolute right-0 top-full z-50 min-w-[160px] rounded-lg border border-border bg-background py-1 text-sm text-foreground opacity-0 shadow-lg transition-opacity group-focus-within:visible group-focus-within:opacity-100 group-hover:visible group-hover:opacity-100"
      >
        {children}
      </div>
    </div>
  );
}

export function HoverMenuItem({ label, onClick }: { label: string; onClick?: () => void }) {
  return (
    <button type="button" role="menuitem" disabled={!onClick} onClick={onClick} className="block w-full whitespace-nowrap px-3 py-1.5 text-left hover:bg-muted disabled:opacity-50">
      {label}
    </button>
  );
}
