// The account tab's state: the daemon's account list and the one account operation that may run.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import type { Identity } from '../../lib/local-http-mail-map';
import { accountResultMessage, type AccountResultMessage } from '../../lib/local-http-mail-tools';
import { useEmailStore } from '../../stores/email-store';

/** What runs: nothing, the sync, an upload or removal (by address), or the IMAP connection. */
export type AccountOperation = null | 'sync' | 'connect' | { upload: string } | { remove: string };

export const LIST_FAILED = '연결된 메일 계정을 확인하지 못했습니다. 다시 동기화하세요.';
export const SYNC_FAILED = 'PAVO 계정 동기화를 완료하지 못했습니다. ';

const structured = (answer: unknown) => (answer as { _meta?: { structuredContent?: unknown } } | null | undefined)?._meta?.structuredContent;
const errorMessage = (err: unknown) => (err instanceof Error ? err.message : String(err));

interface AccountList {
  accounts?: Identity[];
  warning?: string;
}

/** The daemon's account list; on failure no list and the warning to show. */
async function fetchAccountList(client: LocalHttpMailBackend): Promise<AccountList> {
  try {
    const answer = await client.callTool('get_identities');
    const list = structured(answer);
    return { accounts: Array.isArray(list) ? (list as Identity[]) : [], warning: answer._meta.accountSyncMessage || undefined };
  } catch (err) {
    console.error('Failed to fetch accounts', err);
    return { warning: LIST_FAILED };
  }
}

export function useAccountOperations(client: LocalHttpMailBackend | null) {
  const [accounts, setAccounts] = useState<Identity[]>([]);
  const [message, setMessage] = useState<AccountResultMessage | null>(null);
  const [running, setRunning] = useState<AccountOperation>(null);
  const busy = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const applyList = useCallback((listed: AccountList) => {
    if (!live.current) return;
    if (listed.accounts) setAccounts(listed.accounts);
    if (listed.warning) setMessage({ message: listed.warning, warning: true });
  }, []);

  const loadAccounts = useCallback(async () => {
    if (client) applyList(await fetchAccountList(client));
  }, [client, applyList]);

  useEffect(() => {
    if (client) void fetchAccountList(client).then(applyList);
  }, [client, applyList]);

  const reloadMail = useCallback(async () => {
    if (!client) return;
    const store = useEmailStore.getState();
    await store.fetchMailboxes(client);
    await store.fetchIdentities(client);
  }, [client]);

  /** Runs `work` as the one account operation; nothing happens while another runs. */
  const exclusive = useCallback(async (operation: Exclude<AccountOperation, null>, work: () => Promise<void>) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(operation);
    try {
      await work();
    } finally {
      busy.current = false;
      if (live.current) setRunning(null);
    }
  }, []);

  const syncOrUpload = useCallback(
    (email?: string) =>
      exclusive(email === undefined ? 'sync' : { upload: email }, async () => {
        if (!client) return;
        setMessage(null);
        try {
          const answer = await client.callTool('mail_account_ops', email === undefined ? { action: 'sync' } : { action: 'upload', email });
          if (live.current) setMessage(accountResultMessage(structured(answer)));
          await loadAccounts();
          await reloadMail();
        } catch (err) {
          if (live.current) setMessage({ message: SYNC_FAILED + errorMessage(err), warning: true });
        }
      }),
    [client, exclusive, loadAccounts, reloadMail],
  );

  const remove = useCallback(
    (email: string) => {
      if (busy.current || !window.confirm(`${email} 연결을 해제할까요?`)) return Promise.resolve();
      return exclusive({ remove: email }, async () => {
        if (!client) return;
        try {
          const answer = await client.callTool('remove_external_account', { email });
          const result = structured(answer) as { success?: unknown } | undefined;
          if (result && result.success === true) {
            if (live.current) setMessage(accountResultMessage(result));
            await loadAccounts();
          } else {
            window.alert('Failed to disconnect account.');
          }
        } catch (err) {
          console.error('Disconnect failed', err);
          window.alert('Error disconnecting account.');
        }
      });
    },
    [client, exclusive, loadAccounts],
  );

  return { accounts, message, setMessage, running, exclusive, loadAccounts, reloadMail, syncOrUpload, remove };
}

export function uploading(running: AccountOperation, email: string): boolean {
  return typeof running === 'object' && running !== null && 'upload' in running && running.upload === email;
}
