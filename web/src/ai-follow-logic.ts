// What the AI-edit follower decides for an edit an assistant made on the daemon: the words of
// the notice, the folder to show and whether to switch to it.
import type { Mailbox } from '@mail-dashboard/lib/local-http-mail-map';

export interface AiFollowEvent {
  action?: string;
  count?: number;
  ids?: string[];
  dest?: string;
  folder?: string;
  email?: string;
}

export type FollowDecision =
  | { kind: 'none' }
  | { kind: 'notify' | 'open'; mailboxId: string | null; message: string; messageId?: string };

export const FOLLOW_STORAGE_KEY = 'pavo-mail.followAiEdits';

const ACTION_TEXTS: Record<string, string> = {
  archive: '보관함으로 옮겼습니다',
  spam: '스팸함으로 옮겼습니다',
  move: '다른 폴더로 옮겼습니다',
  copy: '다른 폴더에 복사했습니다',
  delete: '삭제했습니다',
  draft: '초안을 저장했습니다',
  send: '메일을 보냈습니다',
  forward: '메일을 전달했습니다',
  update_status: '읽음·별표 상태를 바꿨습니다',
  cleanup: '광고 메일을 보관함으로 정리했습니다',
};
const OTHER_ACTION_TEXT = '메일을 변경했습니다';

export function actionText(action: unknown): string {
  return typeof action === 'string' && Object.hasOwn(ACTION_TEXTS, action) ? ACTION_TEXTS[action] : OTHER_ACTION_TEXT;
}

function touchedCount(event: AiFollowEvent): number {
  if (typeof event.count === 'number') return event.count;
  if (Array.isArray(event.ids)) return event.ids.length;
  return 0;
}

export function editMessage(event: AiFollowEvent): string {
  const n = touchedCount(event);
  return n > 1 ? `AI가 메일 ${n}통을 ${actionText(event.action)}` : `AI가 ${actionText(event.action)}`;
}

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';

export function targetFolder(event: AiFollowEvent): string {
  if (event.action === 'draft') return (nonEmpty(event.dest) ? event.dest : 'Drafts').trim();
  if (nonEmpty(event.dest)) return event.dest.trim();
  if (nonEmpty(event.folder)) return event.folder.trim();
  return 'INBOX';
}

export function messageToOpen(event: AiFollowEvent): string | undefined {
  if (event.action !== 'draft' || !Array.isArray(event.ids) || event.ids.length !== 1) return undefined;
  const id = event.ids[0];
  return nonEmpty(id) ? id : undefined;
}

export function findMailbox(mailboxes: readonly Mailbox[], account: string | undefined, folderName: string): Mailbox | null {
  const name = folderName.toLowerCase();
  const candidates = mailboxes.filter((m) => !account || !m.accountName || m.accountName === account);
  const byId = candidates.find((m) => (m.originalId ?? m.id).toLowerCase() === name);
  if (byId) return byId;
  const segments = name.split('/');
  const last = segments[segments.length - 1];
  return candidates.find((m) => m.name.toLowerCase() === last) ?? null;
}

export function followDecision(
  event: AiFollowEvent,
  mailboxes: readonly Mailbox[],
  { readingMessage, enabled }: { readingMessage: boolean; enabled: boolean },
): FollowDecision {
  if (!enabled) return { kind: 'none' };
  const mailbox = findMailbox(mailboxes, nonEmpty(event.email) ? event.email : undefined, targetFolder(event));
  const messageId = messageToOpen(event);
  const decision: FollowDecision = {
    kind: readingMessage || !mailbox ? 'notify' : 'open',
    mailboxId: mailbox ? mailbox.id : null,
    message: editMessage(event),
  };
  if (messageId !== undefined) decision.messageId = messageId;
  return decision;
}

/** Following is on unless "off" is stored; storage that cannot be read leaves it on. */
export function followingEnabled(storage: Pick<Storage, 'getItem'> | null | undefined): boolean {
  try {
    return storage?.getItem(FOLLOW_STORAGE_KEY) !== 'off';
  } catch {
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// The feed poll and the handling of an edit, written against small interfaces so that they run
// without a window or a daemon.

export const POLL_DELAY_MS = 3_000;
export const NOTICE_LIFETIME_MS = 8_000;

export interface AiNotice {
  message: string;
  mailboxId: string | null;
  moved: boolean;
  messageId?: string;
}

export interface FeedReply {
  status: number;
  json: unknown;
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** What handling an edit may do to the mail views, bound to the current client. */
export interface FollowActions {
  readStore: () => { mailboxes: readonly Mailbox[]; selectedMailbox: string; readingMessage: boolean };
  enabled: () => boolean;
  selectMailbox: (id: string) => void;
  fetchEmails: (mailboxId: string) => Promise<unknown>;
  fetchEmailContent: (id: string) => Promise<unknown>;
  refreshCurrentMailbox: () => Promise<unknown>;
  showNotice: (notice: AiNotice) => void;
}

/**
 * Follows one edit (the last of a reply holding `count` events). Every step is awaited before the
 * next, and nothing more happens once `alive` says the follower has stopped meanwhile.
 */
export async function handleFollowEvent(event: AiFollowEvent, count: number, actions: FollowActions, alive: () => boolean): Promise<void> {
  if (!alive()) return;
  const store = actions.readStore();
  const decision = followDecision(event, store.mailboxes, { readingMessage: store.readingMessage, enabled: actions.enabled() });
  if (decision.kind === 'none') return;
  const message = count > 1 ? `${decision.message} 외 ${count - 1}건` : decision.message;
  if (decision.kind === 'open' && decision.mailboxId !== null) {
    const mailboxId = decision.mailboxId;
    if (store.selectedMailbox !== mailboxId) actions.selectMailbox(mailboxId);
    await actions.fetchEmails(mailboxId);
    if (!alive()) return;
    if (decision.messageId !== undefined) {
      await actions.fetchEmailContent(decision.messageId);
      if (!alive()) return;
    }
    actions.showNotice({ message, mailboxId, moved: true });
    return;
  }
  await actions.refreshCurrentMailbox();
  if (!alive()) return;
  const notice: AiNotice = { message, mailboxId: decision.mailboxId, moved: false };
  if (decision.messageId !== undefined) notice.messageId = decision.messageId;
  actions.showNotice(notice);
}

export interface CursorCell {
  cursor: number;
}

/**
 * One poll of the feed. The first answer (cursor still 0) only stores the cursor, so edits made
 * before following began are never shown. A reply that arrives after the follower stopped
 * changes nothing, so the next follower sees those edits itself.
 */
export async function pollFeedOnce(
  cell: CursorCell,
  fetchFeed: (after: number) => Promise<FeedReply>,
  handle: (event: AiFollowEvent, count: number) => Promise<void>,
  alive: () => boolean,
): Promise<void> {
  const reply = await fetchFeed(cell.cursor);
  if (!alive() || reply.status !== 200 || !isRecord(reply.json)) return;
  const first = cell.cursor === 0;
  if (typeof reply.json.cursor === 'number' && Number.isFinite(reply.json.cursor)) cell.cursor = reply.json.cursor;
  const events = reply.json.events;
  if (first || !Array.isArray(events) || events.length === 0) return;
  const last: unknown = events[events.length - 1];
  await handle(isRecord(last) ? (last as AiFollowEvent) : {}, events.length);
}

export interface FollowerOptions {
  cell: CursorCell;
  fetchFeed: (after: number) => Promise<FeedReply>;
  handle: (event: AiFollowEvent, count: number, alive: () => boolean) => Promise<void>;
  delayMs?: number;
}

/**
 * Polls at once and then 3 s after each poll (its handling included) ended; polls never overlap.
 * Returns the stop function, which cancels a pending poll and prevents any further one.
 */
export function startAiFollower({ cell, fetchFeed, handle, delayMs = POLL_DELAY_MS }: FollowerOptions): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const alive = () => !stopped;
  const run = async () => {
    timer = undefined;
    try {
      await pollFeedOnce(cell, fetchFeed, (event, count) => handle(event, count, alive), alive);
    } catch (err) {
      if (alive()) console.warn('[ai-follow] poll failed', err);
    }
    if (!stopped) timer = setTimeout(() => void run(), delayMs);
  };
  void run();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
