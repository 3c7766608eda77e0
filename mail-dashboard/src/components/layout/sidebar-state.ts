// What the sidebar remembers between runs: the expanded tree nodes and the order of the accounts.
import type { MailboxNode } from '../../lib/utils';

export const EXPANDED_KEY = 'expandedMailboxes';
export const ACCOUNT_ORDER_KEY = 'sidebarAccountOrder';
export const ACCOUNT_ROOT_PREFIX = 'account-root-';

function allIds(nodes: MailboxNode[], out: Set<string> = new Set()): Set<string> {
  for (const n of nodes) {
    out.add(n.id);
    allIds(n.children, out);
  }
  return out;
}

export interface ExpandedChoice {
  expanded: string[];
  /** The list to store again, or null when the stored one stays as it is. */
  store: string[] | null;
}

/**
 * The expanded nodes for a freshly built tree: the stored ids that still exist (the shortened list
 * is stored again), or by default every top-level node with children.
 */
export function chooseExpanded(tree: MailboxNode[], stored: string | null): ExpandedChoice {
  const ids = allIds(tree);
  if (stored !== null) {
    try {
      const parsed: unknown = JSON.parse(stored);
      const list = Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string') : [];
      const storedCount = Array.isArray(parsed) ? parsed.length : 0;
      const kept = list.filter((id) => ids.has(id));
      return { expanded: kept, store: kept.length < storedCount ? kept : null };
    } catch (err) {
      console.error('Failed to parse expanded mailboxes:', err);
    }
  }
  const expanded = tree.filter((n) => n.children.length > 0).map((n) => n.id);
  return { expanded, store: expanded };
}

export function readExpanded(): string | null {
  try {
    return localStorage.getItem(EXPANDED_KEY);
  } catch {
    return null;
  }
}

export function storeExpanded(ids: Iterable<string>): void {
  try {
    localStorage.setItem(EXPANDED_KEY, JSON.stringify([...ids]));
  } catch {
    // Storage full or unavailable: the expansion then lasts only for this run.
  }
}

/** The account keys in the new top-level order, or null when the top level holds no account root. */
export function accountOrderOf(topLevelIds: string[]): string[] | null {
  const keys = topLevelIds.filter((id) => id.startsWith(ACCOUNT_ROOT_PREFIX)).map((id) => id.slice(ACCOUNT_ROOT_PREFIX.length));
  return keys.length > 0 ? keys : null;
}

/** Stores the order after a drop; true when it was stored (the tree must then be built again). */
export function storeAccountOrder(topLevelIds: string[]): boolean {
  const keys = accountOrderOf(topLevelIds);
  if (!keys) return false;
  try {
    localStorage.setItem(ACCOUNT_ORDER_KEY, JSON.stringify(keys));
  } catch {
    return false;
  }
  return true;
}
