// Named mail tools emulated over the daemon's account endpoints, and the wording of account results.
import type { LocalHttpMailBackend } from './local-http-mail-backend';
import { isObject } from './local-http-mail-map';

export interface AccountResultMessage {
  message: string;
  warning: boolean;
}

export interface MailToolResult {
  content: { type: 'text'; text: string }[];
  _meta: { structuredContent: unknown; accountSyncMessage?: string };
}

export const ACCOUNT_SYNC_EVENT = 'pavo-mail:account-sync';
export const ACCOUNT_ERROR_FALLBACK = '메일 계정 요청을 처리하지 못했습니다. 다시 시도하세요.';

function hasTrouble(value: unknown): boolean {
  if (!isObject(value)) return false;
  return (Array.isArray(value.failed) && value.failed.length > 0) || (typeof value.unfinished === 'number' && value.unfinished > 0);
}

export function accountResultMessage(result: unknown): AccountResultMessage {
  if (!isObject(result)) {
    return { message: '메일 연결 결과를 확인하지 못했습니다. 설정에서 동기화 상태를 확인하세요.', warning: true };
  }
  const account = typeof result.email === 'string' ? result.email : '메일 계정';
  const reason = typeof result.reason === 'string' ? ` (${result.reason})` : '';
  if (result.synced === false) {
    return { message: `${account} 연결됨 · 이 기기에만 저장됨. PAVO 계정에 올리지 못했습니다${reason}. 설정에서 다시 올릴 수 있습니다.`, warning: true };
  }
  if (result.synced === true) {
    return { message: `${account} 연결됨 · PAVO 계정에 암호화해 저장했습니다. 같은 PAVO 계정으로 로그인한 다른 기기에서 받을 수 있습니다.`, warning: false };
  }
  if (result.vaultRemoved === false) {
    return { message: `${account} 연결을 이 기기에서 해제했습니다. PAVO 계정에서는 아직 삭제하지 못했습니다${reason}. 다음 동기화 때 다시 시도합니다.`, warning: true };
  }
  if (result.vaultRemoved === true) {
    return { message: `${account} 연결을 이 기기와 PAVO 계정에서 해제했습니다. 다른 기기에서도 다음 동기화 때 해제됩니다.`, warning: false };
  }
  if (typeof result.message === 'string' && result.message.trim() !== '') {
    return { message: result.message, warning: hasTrouble(result) || hasTrouble(result.sync) };
  }
  return { message: `${account} 연결됨 · PAVO 계정 동기화 상태를 확인하지 못했습니다. 설정에서 다시 동기화하세요.`, warning: true };
}

export function announceAccountSync(detail: AccountResultMessage): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(ACCOUNT_SYNC_EVENT, { detail }));
}

export function accountErrorText(reply: unknown): string {
  if (isObject(reply)) {
    if (typeof reply.error === 'string') return reply.error;
    if (isObject(reply.error) && typeof reply.error.message === 'string') return reply.error.message;
    if (typeof reply.message === 'string') return reply.message;
  }
  return ACCOUNT_ERROR_FALLBACK;
}

export function toolResult(text: string, structured: unknown): MailToolResult {
  return { content: [{ type: 'text', text }], _meta: { structuredContent: structured } };
}

const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));
const isOk = (status: number) => status === 200;

async function accountTool(client: LocalHttpMailBackend, method: string, path: string, body?: Record<string, unknown>): Promise<{ json: unknown; message: AccountResultMessage }> {
  const reply = await client.request(method, path, body);
  if (!isOk(reply.status)) throw new Error(accountErrorText(reply.json));
  const message = accountResultMessage(reply.json);
  announceAccountSync(message);
  return { json: reply.json, message };
}

export async function callTool(client: LocalHttpMailBackend, name: string, args: Record<string, unknown> = {}): Promise<MailToolResult> {
  switch (name) {
    case 'get_identities': {
      const identities = await client.getIdentities();
      const result = toolResult(JSON.stringify(identities), identities);
      if (client.accountSyncMessage) result._meta.accountSyncMessage = client.accountSyncMessage;
      return result;
    }
    case 'add_external_account': {
      const email = text(args.email);
      const body: Record<string, unknown> = { email, password: text(args.password) };
      for (const key of ['host', 'port', 'smtpHost', 'smtpPort', 'username', 'smtpUsername']) {
        if (args[key] !== undefined && args[key] !== null && args[key] !== '') body[key] = args[key];
      }
      const { json, message } = await accountTool(client, 'POST', '/v1/accounts', body);
      if (!client.accountEmail) client.accountEmail = email;
      return toolResult(message.message, { ...(isObject(json) ? json : {}), success: true, email });
    }
    case 'remove_external_account': {
      const email = text(args.email);
      const { json, message } = await accountTool(client, 'DELETE', `/v1/accounts/${encodeURIComponent(email)}`);
      return toolResult(message.message, { ...(isObject(json) ? json : {}), success: true });
    }
    case 'mail_account_ops': {
      let path: string;
      if (args.action === 'sync') path = '/v1/accounts/sync';
      else if (args.action === 'upload') path = `/v1/accounts/${encodeURIComponent(text(args.email))}/upload`;
      else break;
      const { json, message } = await accountTool(client, 'POST', path);
      return toolResult(message.message, json);
    }
    case 'sync_oauth_account':
    case 'get_oauth_url': {
      await client.loginGoogle();
      const accounts = await client.listAccounts();
      if (accounts.length > 0) client.accountEmail = accounts[0].email;
      return toolResult('External account configured', { success: true, accounts });
    }
    case 'search_contacts':
      return toolResult('[]', []);
  }
  throw new Error(`unsupported local mail tool ${name}`);
}
