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

function newestFirst(a: Email, b: Email): number {
  const ta = time(a);
  const tb = time(b);
  return ta === tb ? 0 : tb > ta ? 1 : -1;
}

export function getParticipantNames(messages: Email[], limit = 4): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  for (const message of messages) {
    const sender = message.from?.[0];
    if (sender) {
      const identity = sender.email.toLowerCase();
      if (!seen.has(identity)) {
        seen.add(identity);
        names.push(sender.name || sender.email.split('@')[0]);
      }
    }
    if (names.length >= limit) break;
  }
  return names;
}

export function groupIntoThreads(emails: Email[] | null | undefined): EmailThread[] {
  if (!emails || emails.length === 0) return [];
  const groups = new Map<string, Email[]>();
  for (const email of emails) {
    const group = groups.get(email.threadId);
    if (group) group.push(email);
    else groups.set(email.threadId, [email]);
  }
  const threads: EmailThread[] = [];
  for (const [threadId, group] of groups) {
    const sorted = group.length > 1 ? [...group].sort(newestFirst) : group.slice();
    threads.push({
      threadId,
      emails: sorted,
      latestEmail: sorted[0],
      participantNames: getParticipantNames(sorted, 4),
      hasUnread: sorted.some((e) => !e.keywords?.$seen),
      hasStarred: sorted.some((e) => Boolean(e.keywords?.$flagged)),
      hasAttachment: sorted.some((e) => e.hasAttachment),
      emailCount: group.length,
    });
  }
  return threads;
}

export function sortThreadsByLatest(threads: EmailThread[]): EmailThread[] {
  const keyed = threads.map((t) => [time(t.latestEmail), t] as const);
  keyed.sort((a, b) => (a[0] === b[0] ? 0 : b[0] > a[0] ? 1 : -1));
  return keyed.map(([, t]) => t);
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
