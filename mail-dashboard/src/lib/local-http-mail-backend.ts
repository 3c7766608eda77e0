// Client of the local e-mail daemon's REST interface under /v1/.
import {
  isObject,
  listItems,
  listResult,
  mapFolder,
  mapIdentity,
  mapMessage,
  pageIndex,
  type Email,
  type Identity,
  type ListResult,
  type Mailbox,
} from './local-http-mail-map';
import { accountErrorText, ACCOUNT_SYNC_EVENT, callTool as runMailTool, type MailToolResult } from './local-http-mail-tools';
import { requestErrorText } from './error-text';

export const DEFAULT_BASE_URL = 'http://127.0.0.1:9854';
export const SYNC_HEADER = 'X-Mail-Sync-Message';
export const SESSION_HEADER = 'X-Mail-Gui-Session';
export const ATTACHMENT_EVENT = 'pavo-mail:attachment';
export const SYNC_DECODE_FAILED = 'PAVO 계정 동기화 결과를 확인하지 못했습니다. 다시 동기화하세요.';
export const POLL_INTERVAL_MS = 15_000;

// Hosted mail front-ends that this desktop client must never talk to.
const REFUSED_URL_PARTS = ['mail.pavo.app', 'webmail.pavo.app', 'widget.html'];

export interface BackendOptions {
  baseUrl?: string;
  sessionToken?: string;
  accountEmail?: string;
  /**
   * Asks for the daemon's current GUI session token. The daemon writes a fresh token each time it
   * starts, so a refused session (401) is renewed through this once and the request sent again.
   */
  renewSession?: () => Promise<string>;
}

export interface Reply {
  status: number;
  json: unknown;
}

/** Where a message lives: the folder it was listed in and the account that owns it. */
export interface MessageTarget {
  folder?: string;
  account?: string;
}

export interface AttachmentOwner extends MessageTarget {
  emailId: string;
}

export interface StateChange {
  '@type': 'StateChange';
  changed: Record<string, Record<string, string>>;
}

export interface DraftOptions {
  cc?: string[] | string;
  bcc?: string[] | string;
  draftId?: string;
  identityId?: string;
  accountId?: string;
}

type Body = Record<string, unknown>;

export function imapFolder(id: string): string {
  const cut = id.indexOf('::');
  return cut >= 0 ? id.slice(cut + 2) : id;
}

function joinAddresses(list: string[] | string | undefined): string {
  if (list === undefined || list === null) return '';
  return Array.isArray(list) ? list.join(',') : list;
}

function ok(status: number): boolean {
  return status >= 200 && status < 300;
}

/** Whether a refused reply carries the daemon's own words (`error`, `error.message` or `message`). */
function hasErrorText(json: unknown): boolean {
  if (!isObject(json)) return false;
  return typeof json.error === 'string' || (isObject(json.error) && typeof json.error.message === 'string') || typeof json.message === 'string';
}

function fire(name: string, detail: unknown): void {
  const target = (globalThis as { window?: EventTarget }).window;
  if (target && typeof target.dispatchEvent === 'function') target.dispatchEvent(new CustomEvent(name, { detail }));
}

export class LocalHttpMailBackend {
  readonly baseUrl: string;
  sessionToken: string;
  accountEmail: string;
  accountSyncMessage: string | null = null;
  currentFolder = 'INBOX';
  lastEmailId = '';
  private onChange: ((change: StateChange) => void) | null = null;
  private onPoll: ((reached: boolean) => void) | null = null;
  private poll: ReturnType<typeof setInterval> | null = null;
  private lastTopId = '';
  // Folder that the daemon filed each saved draft in, by draft id.
  private readonly draftFolders = new Map<string, string>();
  private readonly renewSession: (() => Promise<string>) | undefined;
  // The renewal in flight: requests refused together share one.
  private renewing: Promise<void> | null = null;

  constructor(options: BackendOptions = {}) {
    const base = options.baseUrl || DEFAULT_BASE_URL;
    const lowered = base.toLowerCase();
    if (REFUSED_URL_PARTS.some((part) => lowered.includes(part))) {
      throw new Error('LocalHttpMailBackend refuses cloud/widget URLs');
    }
    this.baseUrl = base.endsWith('/') ? base.slice(0, -1) : base;
    this.sessionToken = options.sessionToken ?? '';
    this.accountEmail = options.accountEmail ?? '';
    this.renewSession = options.renewSession;
  }

  private send(method: string, path: string, body: Body | undefined, token: string): Promise<Response> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    if (token) headers[SESSION_HEADER] = token;
    const init: RequestInit = { method, headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(this.baseUrl + path, init);
  }

  /**
   * Fetches the current session token after the daemon refused `refused`. True when there is a
   * token to try again with: a fresh one, or one another request renewed meanwhile.
   */
  private async renew(refused: string): Promise<boolean> {
    if (!this.renewSession) return false;
    if (this.sessionToken !== refused) return true;
    if (!this.renewing) {
      const ask = this.renewSession;
      this.renewing = (async () => {
        const token = await ask();
        if (typeof token !== 'string' || token.trim() === '') throw new Error('empty GUI session token');
        this.sessionToken = token.trim();
      })().finally(() => {
        this.renewing = null;
      });
    }
    try {
      await this.renewing;
      return true;
    } catch (err) {
      console.error('Failed to renew the GUI session:', err);
      return false;
    }
  }

  async request(method: string, path: string, body?: Body): Promise<Reply> {
    const token = this.sessionToken;
    let response = await this.send(method, path, body, token);
    // A daemon restarted since the token was read refuses it: renew once and send once more.
    if (response.status === 401 && (await this.renew(token))) response = await this.send(method, path, body, this.sessionToken);
    const bare = path.split('?')[0];
    if (method === 'GET' && (bare === '/v1/accounts' || bare === '/v1/identities')) this.readSyncHeader(response);
    const raw = await response.text();
    let json: unknown = {};
    if (raw !== '') {
      try {
        json = JSON.parse(raw);
      } catch {
        json = { message: raw };
      }
    }
    return { status: response.status, json };
  }

  private readSyncHeader(response: Response): void {
    this.accountSyncMessage = null;
    const value = response.headers.get(SYNC_HEADER);
    if (!value) return;
    let message: string;
    try {
      message = decodeURIComponent(value);
    } catch {
      message = SYNC_DECODE_FAILED;
    }
    this.accountSyncMessage = message;
    fire(ACCOUNT_SYNC_EVENT, { message, warning: true });
  }

  /**
   * A request whose reply must be 2xx; anything else fails with the daemon's own error text, or
   * with "HTTP" and the status when the reply carries none.
   */
  private async checked(method: string, path: string, body?: Body): Promise<unknown> {
    const reply = await this.request(method, path, body);
    if (!ok(reply.status)) throw new Error(hasErrorText(reply.json) ? accountErrorText(reply.json) : `HTTP ${reply.status}`);
    return reply.json;
  }

  private q(pairs: [string, string | number][], account = this.accountEmail): string {
    const all: [string, string][] = [];
    if (account) all.push(['email', account]);
    for (const [k, v] of pairs) all.push([k, String(v)]);
    return all.length === 0 ? '' : `?${new URLSearchParams(all).toString()}`;
  }

  private folderOf(given?: string): string {
    return imapFolder(given || this.currentFolder || 'INBOX');
  }

  private messagePath(id: string, action = ''): string {
    return `/v1/messages/${encodeURIComponent(id)}${action}`;
  }

  private at(target?: MessageTarget): { email: string; folder: string } {
    return { email: target?.account || this.accountEmail, folder: this.folderOf(target?.folder) };
  }

  getAccountId(): string {
    return this.accountEmail;
  }

  async connect(): Promise<void> {}

  loginGooglePath(): string {
    return 'login-google';
  }

  async listAccounts(): Promise<{ email: string }[]> {
    const reply = await this.request('GET', '/v1/accounts');
    if (reply.status !== 200) throw new Error(`Mail account lookup failed (HTTP ${reply.status})`);
    const list = reply.json;
    if (!Array.isArray(list) || !list.every((a) => isObject(a) && typeof a.email === 'string' && a.email.trim() !== '')) {
      throw new Error('Mail account lookup returned an invalid account list');
    }
    return list.map((a) => ({ email: (a as { email: string }).email }));
  }

  async getAllMailboxes(): Promise<Mailbox[]> {
    let accounts = (await this.listAccounts()).map((a) => a.email);
    if (accounts.length === 0) accounts = this.accountEmail ? [this.accountEmail] : [];
    const prefixed = accounts.length >= 2;
    const all: Mailbox[] = [];
    for (const account of accounts) {
      const reply = await this.checked('GET', `/v1/folders?email=${encodeURIComponent(account)}`);
      listItems(reply).forEach((folder, index) => {
        const mailbox = mapFolder(folder, index, account);
        if (!mailbox) return;
        if (prefixed) mailbox.id = `${account}::${mailbox.originalId}`;
        mailbox.accountName = account;
        all.push(mailbox);
      });
    }
    return all.map((m, i) => [m, i] as const).sort((a, b) => a[0].sortOrder - b[0].sortOrder || a[1] - b[1]).map(([m]) => m);
  }

  async getIdentities(): Promise<Identity[]> {
    const reply = await this.request('GET', `/v1/identities${this.q([])}`);
    if (reply.status !== 200) throw new Error(`메일 계정을 확인하지 못했습니다 (HTTP ${reply.status}).`);
    return listItems(reply.json).map(mapIdentity);
  }

  private adopt(mailboxId: string | undefined, accountId: string | undefined): void {
    if (accountId) this.accountEmail = accountId;
    if (mailboxId && mailboxId.includes('::')) this.accountEmail = mailboxId.slice(0, mailboxId.indexOf('::'));
  }

  async getEmails(mailboxId?: string, accountId?: string, limit = 50, offset = 0): Promise<ListResult> {
    this.adopt(mailboxId, accountId);
    const folder = this.folderOf(mailboxId);
    this.currentFolder = folder;
    const reply = await this.checked('GET', `/v1/messages${this.q([['folder', folder], ['limit', limit], ['page', pageIndex(limit, offset)]])}`);
    return listResult(reply, folder, limit);
  }

  async getEmail(id: string, target?: MessageTarget): Promise<Email | null> {
    this.lastEmailId = id;
    const { email, folder } = this.at(target);
    const reply = await this.checked('GET', `${this.messagePath(id)}${this.q([['folder', folder], ['format', 'html']], email)}`);
    return isObject(reply) ? mapMessage(reply, folder) : null;
  }

  async getQuota(): Promise<null> {
    return null;
  }

  async sendEmail(to: string[] | string, subject: string, body: string, cc?: string[] | string, bcc?: string[] | string, draftId?: string, _identityId?: string): Promise<void> {
    const reply = await this.request('POST', '/v1/messages/send', {
      email: this.accountEmail,
      to: joinAddresses(to),
      cc: joinAddresses(cc),
      bcc: joinAddresses(bcc),
      subject,
      body,
    });
    if (reply.status === 401) throw new Error('gui-session 401');
    const text = JSON.stringify(reply.json);
    if (text.includes('confirmation_required')) throw new Error('GUI send must not return confirmation_required');
    if (!ok(reply.status)) throw new Error(text);
    if (draftId) {
      // The message went out; a draft left behind is only clutter, so a failed clean-up is not a send failure.
      await this.deleteDraft(draftId).catch((err: unknown) => console.error('Failed to remove sent draft:', err));
    }
  }

  async deleteEmail(id: string, target?: MessageTarget): Promise<void> {
    const { email, folder } = this.at(target);
    await this.checked('DELETE', `${this.messagePath(id)}${this.q([['folder', folder]], email)}`);
  }

  /** Moves the message into the account's trash folder; the message itself is kept. */
  async moveToTrash(id: string, trashFolder: string, target?: MessageTarget): Promise<void> {
    await this.moveEmail(id, trashFolder, target);
  }

  async markAsRead(id: string, seen = true, target?: MessageTarget): Promise<void> {
    await this.checked('POST', this.messagePath(id, '/status'), { ...this.at(target), keywords: { $seen: seen } });
  }

  async toggleStar(id: string, flagged: boolean, target?: MessageTarget): Promise<void> {
    await this.checked('POST', this.messagePath(id, '/status'), { ...this.at(target), keywords: { $flagged: flagged } });
  }

  /** Replaces the message's keywords by the whole map given (keywords set to false are cleared). */
  async updateEmailKeywords(id: string, keywords: Record<string, boolean>, target?: MessageTarget): Promise<void> {
    await this.checked('POST', this.messagePath(id, '/status'), { ...this.at(target), keywords });
  }

  async moveEmail(id: string, targetMailboxId: string, target?: MessageTarget): Promise<void> {
    await this.checked('POST', this.messagePath(id, '/move'), { ...this.at(target), to_folder: imapFolder(targetMailboxId) });
  }

  async archiveEmail(id: string, target?: MessageTarget): Promise<void> {
    await this.checked('POST', this.messagePath(id, '/archive'), this.at(target));
  }

  async spamEmail(id: string, target?: MessageTarget): Promise<void> {
    await this.checked('POST', this.messagePath(id, '/spam'), this.at(target));
  }

  async cleanupInbox(mode = 'promotions', limit = 50): Promise<{ archived: number }> {
    const reply = await this.request('POST', '/v1/messages/cleanup', { email: this.accountEmail, folder: this.folderOf(), mode, limit });
    if (reply.status !== 200) throw new Error(JSON.stringify(reply.json));
    const archived = isObject(reply.json) ? Number(reply.json.archived ?? 0) : 0;
    return { archived: Number.isNaN(archived) ? 0 : archived };
  }

  /** Saves an attachment into the downloads folder, from the message that owns it. */
  async downloadBlob(blobId: string, name?: string, _type?: string, owner?: AttachmentOwner): Promise<void> {
    const filename = name || blobId;
    const messageId = owner?.emailId || this.lastEmailId || blobId;
    const reply = await this.request('POST', this.messagePath(messageId, '/attachment'), { ...this.at(owner), filename, save_to: 'downloads' }).catch((err: unknown) => {
      // No answer at all (the daemon is down): the download notice says so, as it does for a refusal.
      fire(ATTACHMENT_EVENT, { ok: false, filename, error: requestErrorText(err, 'attachment download failed') });
      throw err;
    });
    const json = isObject(reply.json) ? reply.json : {};
    if (reply.status !== 200 || typeof json.path !== 'string') {
      const detail =
        typeof json.error === 'string'
          ? json.error
          : isObject(json.error) && typeof json.error.message === 'string'
            ? json.error.message
            : `HTTP ${reply.status}`;
      fire(ATTACHMENT_EVENT, { ok: false, filename, error: detail });
      throw new Error(`attachment download failed: ${detail}`);
    }
    fire(ATTACHMENT_EVENT, { ok: true, filename, path: json.path });
  }

  async searchEmails(query: string, folder?: string, accountId?: string, limit = 50, offset = 0): Promise<ListResult> {
    this.adopt(folder, accountId);
    const target = this.folderOf(folder);
    this.currentFolder = target;
    const reply = await this.checked('POST', '/v1/messages/search', { email: this.accountEmail, folder: target, query, limit, offset });
    return listResult(reply, target, limit);
  }

  /**
   * Saves a draft in the current account, as a send goes out from it. Given the id of the
   * composition's previous draft, the daemon replaces that draft instead of keeping both.
   * Returns the id the daemon gave the saved draft.
   */
  async createDraft(to: string[] | string, subject: string, body: string, options: DraftOptions = {}): Promise<string> {
    const request: Body = {
      email: this.accountEmail,
      to: joinAddresses(to),
      cc: joinAddresses(options.cc),
      bcc: joinAddresses(options.bcc),
      subject,
      body,
    };
    if (options.draftId) request.draft_id = options.draftId;
    const reply = await this.checked('POST', '/v1/messages/draft', request);
    const json = isObject(reply) ? reply : {};
    const id = json.id !== undefined && json.id !== null && String(json.id) !== '' ? String(json.id) : typeof json.message === 'string' && json.message ? json.message : 'draft';
    if (typeof json.folder === 'string') this.draftFolders.set(id, json.folder);
    if (options.draftId && options.draftId !== id) this.draftFolders.delete(options.draftId);
    return id;
  }

  /** Deletes a saved draft in its drafts folder (the given one, else where the daemon filed it). */
  async deleteDraft(draftId: string, target?: MessageTarget): Promise<void> {
    const folder = target?.folder || this.draftFolders.get(draftId);
    if (!folder) throw new Error(`unknown drafts folder for draft ${draftId}`);
    await this.deleteEmail(draftId, { ...target, folder });
    this.draftFolders.delete(draftId);
  }

  async getThreadEmails(id: string, target?: MessageTarget): Promise<Email[]> {
    const { email, folder } = this.at(target);
    const reply = await this.checked('POST', '/v1/messages/thread', { email, folder, id, limit: 200 });
    const emails: Email[] = [];
    if (Array.isArray(reply)) {
      for (const group of reply) {
        if (!isObject(group) || !Array.isArray(group.messages)) continue;
        for (const m of group.messages) if (isObject(m)) emails.push(mapMessage(m, folder));
      }
    }
    if (emails.length > 0) return emails;
    const single = await this.getEmail(id, target);
    return single ? [single] : [];
  }

  async loginGoogle(): Promise<unknown> {
    const reply = await this.request('POST', '/v1/accounts/login-google');
    if (reply.status !== 200) throw new Error(JSON.stringify(reply.json));
    return reply.json;
  }

  async batchMarkAsRead(ids: string[], seen: boolean, targets: Record<string, MessageTarget> = {}): Promise<void> {
    for (const id of ids) await this.markAsRead(id, seen, targets[id]);
  }

  async batchDeleteEmails(ids: string[], targets: Record<string, MessageTarget> = {}): Promise<void> {
    for (const id of ids) await this.deleteEmail(id, targets[id]);
  }

  async batchMoveEmails(ids: string[], targetMailboxId: string, targets: Record<string, MessageTarget> = {}): Promise<void> {
    for (const id of ids) await this.moveEmail(id, targetMailboxId, targets[id]);
  }

  callTool(name: string, args: Record<string, unknown> = {}): Promise<MailToolResult> {
    return runMailTool(this, name, args);
  }

  onStateChange(callback: ((change: StateChange) => void) | null): void {
    this.onChange = callback;
  }

  /** Told after every inbox poll whether the daemon answered it (the screen's live indicator). */
  onPollResult(callback: ((reached: boolean) => void) | null): void {
    this.onPoll = callback;
  }

  setupPushNotifications(): boolean {
    this.closePushNotifications();
    this.poll = setInterval(() => void this.pollInbox(), POLL_INTERVAL_MS);
    void this.pollInbox();
    return true;
  }

  closePushNotifications(): void {
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
  }

  async pollInbox(): Promise<void> {
    try {
      const reply = await this.request('GET', `/v1/messages${this.q([['folder', 'INBOX'], ['limit', '1'], ['page', '0']])}`);
      this.onPoll?.(ok(reply.status));
      if (!ok(reply.status)) return;
      const newest = listResult(reply.json, 'INBOX', 1).emails[0]?.id ?? '';
      if (this.lastTopId && newest && newest !== this.lastTopId && this.onChange) {
        this.onChange({ '@type': 'StateChange', changed: { [this.accountEmail]: { Email: newest } } });
      }
      this.lastTopId = newest;
    } catch {
      // A missed poll is retried by the next tick.
      this.onPoll?.(false);
    }
  }
}
