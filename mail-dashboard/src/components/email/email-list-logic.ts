import type { Email } from '../../lib/local-http-mail-map';
import { groupIntoThreads, sortThreadsByLatest, type EmailThread } from '../../lib/thread-utils';

export type ListFilter = 'all' | 'unread' | 'starred' | 'attach';

export function filterEmails(emails: Email[], filter: ListFilter): Email[] {
  switch (filter) {
    case 'unread':
      return emails.filter((e) => e.keywords?.$seen !== true);
    case 'starred':
      return emails.filter((e) => e.keywords?.$flagged === true);
    case 'attach':
      return emails.filter((e) => e.hasAttachment);
    default:
      return emails;
  }
}

/** The loaded messages under the filter, as threads, newest first. */
export function listThreads(emails: Email[], filter: ListFilter): EmailThread[] {
  return sortThreadsByLatest(groupIntoThreads(filterEmails(emails, filter)));
}

export interface HeadingInput {
  isLoading: boolean;
  threadCount: number;
  totalEmails: number;
  hasMoreEmails: boolean;
}

/** The list's heading: the loading text, the number of conversations, or none. */
export function listHeading({ isLoading, threadCount, totalEmails, hasMoreEmails }: HeadingInput): string {
  if (isLoading) return '불러오는 중...';
  if (threadCount === 0) return '대화 없음';
  if (totalEmails > threadCount) return `${threadCount} / ${totalEmails} 대화`;
  if (hasMoreEmails) return `${threadCount}+ 대화`;
  return `${threadCount} 대화`;
}

/** Where the thread holding a message is in the list, or -1. */
export function threadIndexOf(threads: EmailThread[], emailId: string | undefined): number {
  if (emailId === undefined) return -1;
  return threads.findIndex((t) => t.latestEmail.id === emailId || t.emails.some((e) => e.id === emailId));
}
