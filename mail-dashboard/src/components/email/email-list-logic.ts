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

export type Heading =
  | { key: 'loading' }
  | { key: 'threads_of_total'; values: { count: number; total: number } }
  | { key: 'threads_more'; values: { count: number } }
  | { key: 'threads_count'; values: { count: number } }
  | { key: 'no_threads' };

/** The text of the list's heading, as a catalogue key and its values. */
export function listHeading({ isLoading, threadCount, totalEmails, hasMoreEmails }: HeadingInput): Heading {
  if (isLoading) return { key: 'loading' };
  if (threadCount === 0) return { key: 'no_threads' };
  if (totalEmails > threadCount) return { key: 'threads_of_total', values: { count: threadCount, total: totalEmails } };
  if (hasMoreEmails) return { key: 'threads_more', values: { count: threadCount } };
  return { key: 'threads_count', values: { count: threadCount } };
}

/** Where the thread holding a message is in the list, or -1. */
export function threadIndexOf(threads: EmailThread[], emailId: string | undefined): number {
  if (emailId === undefined) return -1;
  return threads.findIndex((t) => t.latestEmail.id === emailId || t.emails.some((e) => e.id === emailId));
}
