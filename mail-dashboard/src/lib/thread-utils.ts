import type { Email } from './local-http-mail-map';

export interface EmailThread {
  threadId: string;
  emails: Email[];
  latestEmail: Email;
  participantNames: string[];
  hasUnread: boolean;
  hasStarred: boolean;
  hasAttachment: boolean;
  emailCount: number;
}

// Unreadable dates count as the oldest, so they sink to the end.
function time(email: Email): number {
  const t = Date.parse(email.receivedAt);
  return Number.isNaN(t) ? -Infinity : t;
}

export function getParticipantNames(messages: Email[], limit = 4): string[] {
  const names: string[] = [];
  // At most `limit` entries: a plain list is cheaper than a set.
  const seen: string[] = [];
  for (const message of messages) {
    const sender = message.from?.[0];
    if (sender) {
      const identity = sender.email.toLowerCase();
      if (!seen.includes(identity)) {
        seen.push(identity);
        names.push(displayName(sender));
      }
    }
    if (names.length >= limit) break;
  }
  return names;
}

// The latest message's time, noted while grouping so that sorting need not read dates again.
const LATEST = Symbol('latestTime');
type TimedThread = EmailThread & { [LATEST]?: number };

const displayName = (sender: { name?: string; email: string }) => sender.name || sender.email.split('@')[0];

function soleSender(email: Email): string[] {
  const sender = email.from?.[0];
  return sender ? [displayName(sender)] : [];
}

export function groupIntoThreads(emails: Email[] | null | undefined): EmailThread[] {
  if (!emails || emails.length === 0) return [];
  // Group members are chained through `next` (one typed array instead of a list per thread).
  const groupOf = new Map<string, number>();
  const firstMember: number[] = [];
  const lastMember: number[] = [];
  const size: number[] = [];
  const next = new Int32Array(emails.length).fill(-1);
  const times = new Float64Array(emails.length);
  for (let i = 0; i < emails.length; i += 1) {
    times[i] = time(emails[i]);
    const g = groupOf.get(emails[i].threadId);
    if (g === undefined) {
      groupOf.set(emails[i].threadId, firstMember.length);
      firstMember.push(i);
      lastMember.push(i);
      size.push(1);
    } else {
      next[lastMember[g]] = i;
      lastMember[g] = i;
      size[g] += 1;
    }
  }
  const newestFirst = (a: number, b: number) => (times[a] === times[b] ? 0 : times[b] > times[a] ? 1 : -1);
  const threads: EmailThread[] = new Array(firstMember.length);
  for (let g = 0; g < firstMember.length; g += 1) {
    const members: number[] = new Array(size[g]);
    for (let i = firstMember[g], k = 0; i !== -1; i = next[i], k += 1) members[k] = i;
    if (members.length > 1) members.sort(newestFirst);
    const sorted: Email[] = new Array(members.length);
    let hasUnread = false;
    let hasStarred = false;
    let hasAttachment = false;
    for (let k = 0; k < members.length; k += 1) {
      const e = emails[members[k]];
      sorted[k] = e;
      if (!e.keywords?.$seen) hasUnread = true;
      if (e.keywords?.$flagged) hasStarred = true;
      if (e.hasAttachment) hasAttachment = true;
    }
    const thread: TimedThread = {
      threadId: sorted[0].threadId,
      emails: sorted,
      latestEmail: sorted[0],
      participantNames: sorted.length === 1 ? soleSender(sorted[0]) : getParticipantNames(sorted, 4),
      hasUnread,
      hasStarred,
      hasAttachment,
      emailCount: sorted.length,
      [LATEST]: times[members[0]],
    };
    threads[g] = thread;
  }
  return threads;
}

export function sortThreadsByLatest(threads: EmailThread[]): EmailThread[] {
  const times = new Float64Array(threads.length);
  const order: number[] = new Array(threads.length);
  for (let i = 0; i < threads.length; i += 1) {
    times[i] = (threads[i] as TimedThread)[LATEST] ?? time(threads[i].latestEmail);
    order[i] = i;
  }
  order.sort((a, b) => (times[a] === times[b] ? a - b : times[b] > times[a] ? 1 : -1));
  return order.map((i) => threads[i]);
}

export function getColorTag(keywords: Record<string, boolean> | null | undefined): string | null {
  if (!keywords) return null;
  for (const [key, value] of Object.entries(keywords)) {
    if (key.startsWith('$color:') && value === true) return key.slice('$color:'.length);
  }
  return null;
}

export function getThreadColorTag(messages: Email[]): string | null {
  for (const m of messages) {
    const tag = getColorTag(m.keywords);
    if (tag) return tag;
  }
  return null;
}
