// Account tab: the connected mailbox, the daemon's other mail accounts with sync, upload and
// removal, and the IMAP form that connects further accounts.
import { useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { TEST_IDS } from '@shared/constants/test-ids';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { debug } from '../../lib/debug';
import type { Identity } from '../../lib/local-http-mail-map';
import { accountResultMessage } from '../../lib/local-http-mail-tools';
import { mergeClassNames } from '../../lib/utils';
import { useAuthStore } from '../../stores/auth-store';
import { ImapForm } from './imap-form';
import { INITIAL_IMAP_FIELDS, addAccountArguments, connected, withProvider, type ImapFields } from './imap-logic';
import { SettingsRow, SettingsSection } from './settings-blocks';
import { uploading, useAccountOperations, type AccountOperation } from './use-account-operations';

const PROVIDER_DOTS: Record<string, string> = { kakao: 'bg-yellow-400', naver: 'bg-green-500', google: 'bg-red-500' };

export const CONNECT_FAILED = '연결 실패. 앱 비밀번호와 IMAP 사용함을 확인하세요.';

function stateText(synced: boolean | undefined): string {
  if (synced === true) return 'PAVO 계정에 동기화됨';
  if (synced === false) return '이 기기에만 저장됨';
  return 'PAVO 계정 동기화 상태 확인 필요';
}

function AccountRow({ account, running, onUpload, onRemove }: { account: Identity; running: AccountOperation; onUpload: () => void; onRemove: () => void }) {
  const busy = running !== null;
  const name = account.name || account.email.split('@')[0];
  return (
    <li className="flex flex-wrap items-center gap-3 py-2.5">
      <span aria-hidden className={mergeClassNames('h-2.5 w-2.5 shrink-0 rounded-full', PROVIDER_DOTS[account.provider ?? ''] ?? 'bg-blue-500')} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium text-foreground">{name}</div>
        <div className="truncate text-xs text-muted-foreground">{account.email}</div>
        <div data-testid={TEST_IDS.ACCOUNT_STATE} className={mergeClassNames('text-xs', account.synced === false ? 'text-red-600 dark:text-red-400' : 'text-muted-foreground')}>
          {stateText(account.synced)}
        </div>
      </div>
      {account.synced !== true && (
        <button
          type="button"
          data-testid={TEST_IDS.UPLOAD_BUTTON}
          aria-label={`${account.email} PAVO 계정에 올리기`}
          disabled={busy}
          onClick={onUpload}
          className="rounded-md border border-border px-2.5 py-1 text-xs font-medium hover:bg-muted disabled:cursor-not-allowed disabled:opacity-50"
        >
          {uploading(running, account.email) ? '올리는 중…' : 'PAVO 계정에 올리기'}
        </button>
      )}
      {account.mayDelete && (
        <button
          type="button"
          aria-label={`${account.email} 연결 해제`}
          disabled={busy}
          onClick={onRemove}
          className="rounded-md px-2 py-0.5 text-lg leading-none text-muted-foreground hover:bg-muted hover:text-red-600 disabled:cursor-not-allowed disabled:opacity-50"
        >
          ×
        </button>
      )}
    </li>
  );
}

export function AccountSettings() {
  const t = useTranslations('settings.account');
  const client = useAuthStore((s) => s.client);
  const username = useAuthStore((s) => s.username);
  const serverUrl = useAuthStore((s) => s.serverUrl);
  const ops = useAccountOperations(client);
  const [formOpen, setFormOpen] = useState(false);
  const [fields, setFields] = useState<ImapFields>(INITIAL_IMAP_FIELDS);
  const [status, setStatus] = useState('');
  const connecting = ops.running === 'connect';
  const busy = ops.running !== null;

  debug.log('[AccountSettings] Render State:', { username, serverUrl, hasClient: client !== null });

  const connect = () =>
    ops.exclusive('connect', async () => {
      if (!client) return;
      setStatus('연결 중...');
      try {
        const answer = await client.callTool('add_external_account', addAccountArguments(fields));
        if (connected(answer)) {
          ops.setMessage(accountResultMessage(answer._meta.structuredContent));
          setStatus('');
          setFields((f) => ({ ...f, email: '', password: '' }));
          setFormOpen(false);
          await ops.reloadMail();
          await ops.loadAccounts();
        } else {
          setStatus(CONNECT_FAILED);
        }
      } catch (err) {
        setStatus(`Error: ${err instanceof Error ? err.message : String(err)}`);
      }
    });

  return (
    <div className="flex flex-col gap-8">
      <SettingsSection title={t('title')} description={t('description')}>
        <SettingsRow label={t('email.label')}>
          <span className="break-all text-sm text-foreground">{username || 'Unknown'}</span>
        </SettingsRow>
        <SettingsRow label={t('server.label')}>
          <span className="break-all text-sm text-foreground">{serverUrl || 'PAVO Mail Server'}</span>
        </SettingsRow>
      </SettingsSection>

      <SettingsSection title="다른 계정" description="카카오·네이버 등은 IMAP으로 추가합니다. Gmail은 앱 비밀번호를 씁니다.">
        <div className="flex flex-col gap-3 py-4">
          <p className="text-sm text-muted-foreground">PAVO 계정에 저장한 메일 연결을 다른 기기에서 받아올 수 있습니다. 이 기기에만 저장한 계정은 직접 올릴 수 있습니다.</p>
          <div>
            <button
              type="button"
              data-testid={TEST_IDS.SYNC_BUTTON}
              disabled={busy}
              onClick={() => void ops.syncOrUpload()}
              className="inline-flex items-center gap-2 rounded-md border border-border px-3 py-1.5 text-sm font-medium hover:bg-muted disabled:cursor-not-allowed disabled:opacity-50"
            >
              <RefreshCw aria-hidden className={mergeClassNames('h-4 w-4', ops.running === 'sync' && 'animate-spin')} />
              {ops.running === 'sync' ? '동기화 중…' : 'PAVO 계정 다시 동기화'}
            </button>
          </div>
          {ops.message && (
            <p role={ops.message.warning ? 'alert' : 'status'} className={mergeClassNames('text-sm', ops.message.warning ? 'text-red-600 dark:text-red-400' : 'text-muted-foreground')}>
              {ops.message.message}
            </p>
          )}
        </div>
        <div className="py-4">
          <h4 className="text-sm font-semibold text-foreground">연결된 계정</h4>
          {ops.accounts.length === 0 ? (
            <p className="mt-2 text-sm text-muted-foreground">추가로 연결된 계정이 없습니다.</p>
          ) : (
            <ul className="mt-1 divide-y divide-border">
              {ops.accounts.map((a) => (
                <AccountRow key={a.id || a.email} account={a} running={ops.running} onUpload={() => void ops.syncOrUpload(a.email)} onRemove={() => void ops.remove(a.email)} />
              ))}
            </ul>
          )}
        </div>
        <SettingsRow label="계정 추가" description="카카오·네이버 IMAP 계정을 추가합니다.">
          <div className="flex flex-col items-end gap-1.5">
            <button
              type="button"
              onClick={() => {
                setFields((f) => withProvider(f, 'kakao'));
                setFormOpen(true);
              }}
              className="inline-flex min-w-[12rem] items-center gap-2 rounded-md border border-border px-4 py-2 text-sm font-medium hover:bg-muted"
            >
              <span aria-hidden className="flex h-6 w-6 items-center justify-center rounded-full bg-[#FEE500] text-xs font-bold text-black">
                K
              </span>
              카카오 IMAP
            </button>
            <button type="button" className="text-xs text-primary hover:underline" onClick={() => setFormOpen((open) => !open)}>
              {formOpen ? 'Close Manual Form ×' : '다른 제공자 (네이버 IMAP) →'}
            </button>
          </div>
        </SettingsRow>
        {formOpen && (
          <SettingsRow label="IMAP 연결" description="카카오·네이버는 앱 비밀번호와 IMAP 사용함이 필요합니다.">
            <div className="w-[22rem] max-w-full">
              <ImapForm fields={fields} onFields={setFields} connecting={connecting} busy={busy} status={status} onSubmit={() => void connect()} onCancel={() => setFormOpen(false)} />
            </div>
          </SettingsRow>
        )}
      </SettingsSection>
    </div>
  );
}
