import { twMerge } from 'tailwind-merge';
import type { Mailbox, MailboxRights } from './local-http-mail-map';

export type ClassValue = string | number | null | undefined | false | ClassValue[] | Record<string, unknown>;

function flatten(value: ClassValue, out: string[]): void {
  if (!value) return;
  if (typeof value === 'string' || typeof value === 'number') out.push(String(value));
  else if (Array.isArray(value)) value.forEach((v) => flatten(v, out));
  else for (const [key, on] of Object.entries(value)) if (on) out.push(key);
}

export function mergeClassNames(...values: ClassValue[]): string {
  const parts: string[] = [];
  values.forEach((v) => flatten(v, parts));
  return twMerge(parts.join(' '));
}

export function formatRelativeTime(date: string | Date, now: Date = new Date()): string {
  const then = date instanceof Date ? date : new Date(date);
  const diff = now.getTime() - then.getTime();
  const minutes = Math.floor(diff / 60_000);
  const hours = Math.floor(diff / 3_600_000);
  const days = Math.floor(diff / 86_400_000);
  if (minutes < 1) return '방금';
  if (minutes < 60) return `${minutes}분 전`;
  if (hours < 24) return `${hours}시간 전`;
  if (days < 7) return `${days}일 전`;
  const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (then.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return then.toLocaleDateString('ko-KR', options);
}

const BYTE_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 Bytes';
  // Sizes past the largest unit stay in it; fractions of a byte stay in bytes.
  const i = Math.min(Math.max(Math.floor(Math.log(bytes) / Math.log(1024)), 0), BYTE_UNITS.length - 1);
  const value = Math.round((bytes / 1024 ** i) * 100) / 100;
  return `${value} ${BYTE_UNITS[i]}`;
}

export interface MailboxNode extends Mailbox {
  children: MailboxNode[];
  depth: number;
}

const ROLE_RANKS: Record<string, number> = {
  inbox: 0,
  flagged: 1,
  important: 2,
  sent: 3,
  drafts: 4,
  archive: 5,
  junk: 6,
  spam: 6,
  trash: 7,
};

const roleRank = (role?: string) => (role !== undefined && role in ROLE_RANKS ? ROLE_RANKS[role] : 999);

const VIRTUAL_RIGHTS: MailboxRights = {
  mayReadItems: true,
  mayAddItems: false,
  mayRemoveItems: false,
  maySetSeen: false,
  maySetKeywords: false,
  mayCreateChild: false,
  mayRename: false,
  mayDelete: false,
  maySubmit: false,
};

function virtualNode(fields: Partial<MailboxNode> & { id: string; name: string; sortOrder: number; depth: number }, below: Mailbox[], children: MailboxNode[]): MailboxNode {
  return {
    totalEmails: below.reduce((n, m) => n + m.totalEmails, 0),
    unreadEmails: below.reduce((n, m) => n + m.unreadEmails, 0),
    totalThreads: 0,
    unreadThreads: 0,
    isSubscribed: true,
    myRights: { ...VIRTUAL_RIGHTS },
    ...fields,
    children,
  };
}

function dropDuplicateRoleMailboxes(mailboxes: Mailbox[]): Mailbox[] {
  const byRole = new Map<string, Mailbox>();
  for (const m of mailboxes) if (m.role) byRole.set(m.role, m);
  const roleNames = [...byRole.values()].map((m) => m.name.toLowerCase());
  return mailboxes.filter((m) => {
    if (m.role) return true;
    const name = m.name.toLowerCase();
    return !roleNames.some((r) => r.includes(name) || name.includes(r));
  });
}

function dropProviderParents(mailboxes: Mailbox[]): Mailbox[] {
  const removed = new Set(mailboxes.filter((m) => ['[gmail]', '[google mail]'].includes(m.name.toLowerCase())).map((m) => m.id));
  if (removed.size === 0) return mailboxes;
  return mailboxes
    .filter((m) => !removed.has(m.id))
    .map((m) => {
      if (m.parentId === undefined || !removed.has(m.parentId)) return m;
      const copy = { ...m };
      delete copy.parentId;
      return copy;
    });
}

// Links children to parents inside one group; returns the group's top-level nodes at `depth`.
function linkGroup(group: Mailbox[], depth: number): MailboxNode[] {
  const nodes = new Map<string, MailboxNode>();
  for (const m of group) nodes.set(m.id, { ...m, children: [], depth });
  const top: MailboxNode[] = [];
  for (const m of group) {
    const node = nodes.get(m.id)!;
    const parent = m.parentId !== undefined && m.parentId !== m.id ? nodes.get(m.parentId) : undefined;
    if (parent) parent.children.push(node);
    else top.push(node);
  }
  const setDepth = (node: MailboxNode, d: number) => {
    node.depth = d;
    node.children.forEach((c) => setDepth(c, d + 1));
  };
  top.forEach((n) => setDepth(n, depth));
  return top;
}

function groupBy(mailboxes: Mailbox[], key: (m: Mailbox) => string): Map<string, Mailbox[]> {
  const groups = new Map<string, Mailbox[]>();
  for (const m of mailboxes) {
    const k = key(m);
    const list = groups.get(k);
    if (list) list.push(m);
    else groups.set(k, [m]);
  }
  return groups;
}

function providerRank(name: string): number {
  if (name.includes('gmail') || name.includes('Google')) return 0;
  if (name.includes('kakao')) return 1;
  if (name.includes('naver')) return 2;
  return 10;
}

function storedAccountOrder(): string[] {
  const raw = typeof localStorage === 'undefined' ? null : localStorage.getItem('sidebarAccountOrder');
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) throw new Error('sidebarAccountOrder is not a list');
    return parsed.map(String);
  } catch (err) {
    console.error('Failed to parse sidebarAccountOrder', err);
    return [];
  }
}

const FOUR_DIGITS = /^\d{4}$/;
const collator = new Intl.Collator();

function compareNodes(a: MailboxNode, b: MailboxNode): number {
  const sharedA = a.isShared === true ? 1 : 0;
  const sharedB = b.isShared === true ? 1 : 0;
  if (sharedA !== sharedB) return sharedA - sharedB;
  const rank = roleRank(a.role) - roleRank(b.role);
  if (rank !== 0) return rank;
  if (FOUR_DIGITS.test(a.name) && FOUR_DIGITS.test(b.name)) return Number(b.name) - Number(a.name);
  if (a.sortOrder !== b.sortOrder) return a.sortOrder - b.sortOrder;
  return collator.compare(a.name, b.name);
}

function sortTree(nodes: MailboxNode[]): MailboxNode[] {
  const sorted = [...nodes].sort(compareNodes);
  sorted.forEach((n) => {
    n.children = sortTree(n.children);
  });
  return sorted;
}

export function buildMailboxTree(mailboxes: Mailbox[]): MailboxNode[] {
  const list = dropProviderParents(dropDuplicateRoleMailboxes(mailboxes));
  const own = list.filter((m) => m.isShared !== true);
  const shared = list.filter((m) => m.isShared === true);
  const accounts = groupBy(own, (m) => m.accountId ?? 'primary');
  let top: MailboxNode[];
  if (accounts.size >= 2) {
    const order = storedAccountOrder();
    top = [...accounts].map(([key, group]) => {
      const name = group[0].accountName ?? key;
      const rank = providerRank(name);
      const position = order.indexOf(key);
      const sortOrder = order.length === 0 ? rank : position >= 0 ? position : 100 + rank;
      return virtualNode({ id: `account-root-${key}`, name, sortOrder, depth: 0, accountId: key, accountName: name, isShared: false }, group, linkGroup(group, 1));
    });
  } else {
    top = linkGroup(own, 0);
  }
  if (shared.length > 0) {
    const groups = [...groupBy(shared, (m) => m.accountId ?? 'unknown')].map(([key, group]) => {
      const name = group[0].accountName ?? key;
      return virtualNode({ id: `shared-account-${key}`, name, sortOrder: 1000, depth: 1, accountId: key, accountName: name, isShared: true }, group, linkGroup(group, 2));
    });
    top.push(virtualNode({ id: 'shared-folders-root', name: 'Shared Folders', sortOrder: 999, depth: 0, isShared: true }, shared, groups));
  }
  return sortTree(top);
}
