// The page's side of the desktop connection: daemon clients built from the shell's answers, the
// sign-in and sign-out actions, and the account requests of the onboarding screens.
import { invoke } from '../../../web/src/shims/core';
import { AUTH_CHANGED_EVENT, useAuthStore } from '../stores/auth-store';
import { emptyEmailState, useEmailStore } from '../stores/email-store';
import { errorText } from './error-text';
import { LocalHttpMailBackend, type Reply } from './local-http-mail-backend';
import { isObject } from './local-http-mail-map';
import { accountErrorText, accountResultMessage, announceAccountSync } from './local-http-mail-tools';

export const NOT_INITIALIZED = 'PAVO Mail desktop connection is not initialized';
export const LEGACY_LIST_MALFORMED = '이전 메일 계정 목록의 형식이 올바르지 않습니다.';
export const LEGACY_IMPORT_MALFORMED = '이전 메일 계정 가져오기 결과의 형식이 올바르지 않습니다.';
export const IDENTITY_CHANGED = 'PAVO 로그인 계정이 변경되었습니다. 화면을 새로고침한 뒤 다시 시도해 주세요.';
export const SIGN_IN_FAILED = 'PAVO 로그인을 완료하지 못했습니다. 다시 시도하세요.';

/** The signed-in PAVO user as the shell reports it. */
export interface PavoIdentity {
  sub: string;
  email?: string;
  name?: string;
  username?: string;
  expires_at?: number;
}

export interface LegacyAccount {
  email: string;
  provider: string;
}

/** Server settings sent with a new account, after the e-mail address and password. */
export interface MailServerSettings {
  host: string;
  port: number;
  smtpHost: string;
  smtpPort: number;
  username?: string;
  smtpUsername?: string;
}

export function fireAuthChanged(): void {
  window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
}

/** The `sub` of a `pavo_identity` answer; none for null or anything without a text `sub`. */
export function identitySub(answer: unknown): string | undefined {
  return isObject(answer) && typeof answer.sub === 'string' ? answer.sub : undefined;
}

/** A `pavo_identity` answer as an identity, or null when nobody is signed in. */
export function asIdentity(answer: unknown): PavoIdentity | null {
  if (!isObject(answer) || Object.keys(answer).length === 0) return null;
  return answer as unknown as PavoIdentity;
}

/** The daemon's current GUI session token, as the shell reads it (starting the daemon when it is down). */
export async function currentSessionToken(): Promise<string> {
  const sessionToken = await invoke<unknown>('gui_session');
  if (typeof sessionToken !== 'string' || sessionToken === '') throw new Error(NOT_INITIALIZED);
  return sessionToken;
}

export async function createLocalBackend(): Promise<LocalHttpMailBackend> {
  const sessionToken = await invoke<unknown>('gui_session');
  const baseUrl = await invoke<unknown>('gui_api_base');
  if (typeof sessionToken !== 'string' || sessionToken === '' || typeof baseUrl !== 'string' || baseUrl === '') {
    throw new Error(NOT_INITIALIZED);
  }
  return new LocalHttpMailBackend({ baseUrl, sessionToken, renewSession: currentSessionToken });
}

export function resetClientState(): void {
  const { client } = useAuthStore.getState();
  if (client && typeof client.closePushNotifications === 'function') client.closePushNotifications();
  useAuthStore.setState({ isAuthenticated: false, isLoading: false, error: null, serverUrl: null, username: null, client: null });
  localStorage.removeItem('auth-storage');
  useEmailStore.setState(emptyEmailState());
}

/** The sign-in page's button: never rejects; a failure lands in the auth store's error. */
export async function startSignIn(..._ignored: unknown[]): Promise<void> {
  try {
    await invoke('pavo_auth_login');
  } catch (error) {
    useAuthStore.setState({ error: errorText(error, SIGN_IN_FAILED) });
    return;
  }
  fireAuthChanged();
}

export async function signOut(): Promise<void> {
  await invoke('pavo_logout');
  resetClientState();
  fireAuthChanged();
}

export async function connectMailAccount(email: string, password: string, settings: MailServerSettings): Promise<unknown> {
  const client = await createLocalBackend();
  const reply = await client.request('POST', '/v1/accounts', { email, password, ...settings });
  if (reply.status !== 200) throw new Error(accountErrorText(reply.json));
  announceAccountSync(accountResultMessage(reply.json));
  client.accountEmail = email;
  useAuthStore.getState().adoptLocalBackend(client, email);
  return reply.json;
}

export function legacyRequestError(status: number, reply: unknown): Error {
  if (isObject(reply) && typeof reply.error === 'string') return new Error(reply.error);
  return new Error(`이전 메일 계정 요청에 실패했습니다. (HTTP ${status})`);
}

function checkedLegacy(reply: Reply): unknown {
  if (reply.status !== 200) throw legacyRequestError(reply.status, reply.json);
  return reply.json;
}

export async function listLegacyAccounts(): Promise<LegacyAccount[]> {
  const client = await createLocalBackend();
  const body = checkedLegacy(await client.request('GET', '/v1/accounts/legacy'));
  const accounts = isObject(body) ? body.accounts : undefined;
  const valid =
    Array.isArray(accounts) &&
    accounts.every((a) => isObject(a) && typeof a.email === 'string' && a.email.trim() !== '' && typeof a.provider === 'string');
  if (!valid) throw new Error(LEGACY_LIST_MALFORMED);
  return (accounts as LegacyAccount[]).map(({ email, provider }) => ({ email, provider }));
}

export async function importLegacyAccounts(emails: string[], expectedOwner: string): Promise<number> {
  const answer = await invoke<unknown>('pavo_identity');
  if (identitySub(answer) !== expectedOwner) throw new Error(IDENTITY_CHANGED);
  const client = await createLocalBackend();
  const body = checkedLegacy(await client.request('POST', '/v1/accounts/legacy/import', { emails, expectedOwner }));
  const imported = isObject(body) ? body.imported : undefined;
  if (typeof imported !== 'number' || !Number.isInteger(imported) || imported < 0) throw new Error(LEGACY_IMPORT_MALFORMED);
  return imported;
}
