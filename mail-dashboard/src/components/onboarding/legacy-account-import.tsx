import { useEffect, useState } from 'react';
import { Button, Checkbox } from '@heroui/react';
import { History } from 'lucide-react';
import { requestErrorText } from '../../lib/error-text';
import {
  fireAuthChanged,
  importLegacyAccounts,
  listLegacyAccounts,
  type LegacyAccount,
  type PavoIdentity,
} from '../../lib/local-gui-backend';
import { ACCOUNT_ERROR_FALLBACK } from '../../lib/local-http-mail-tools';

export interface LegacyAccountImportProps {
  identity: PavoIdentity;
}

interface PanelError {
  kind: 'load' | 'import';
  message: string;
}

export function LegacyAccountImport({ identity }: LegacyAccountImportProps) {
  const [accounts, setAccounts] = useState<LegacyAccount[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [error, setError] = useState<PanelError | null>(null);
  const [loading, setLoading] = useState(true);
  const [importing, setImporting] = useState(false);
  const [retry, setRetry] = useState(0);

  useEffect(() => {
    let live = true;
    listLegacyAccounts()
      .then((list) => {
        if (!live) return;
        setAccounts(list);
        setSelected(new Set());
      })
      .catch((err: unknown) => {
        if (live) setError({ kind: 'load', message: requestErrorText(err, ACCOUNT_ERROR_FALLBACK) });
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [identity.sub, retry]);

  if (accounts.length === 0 && !error) return null;

  const toggle = (email: string, on: boolean) => {
    const next = new Set(selected);
    if (on) next.add(email);
    else next.delete(email);
    setSelected(next);
  };

  const runImport = async () => {
    if (selected.size === 0 || importing) return;
    setImporting(true);
    setError(null);
    try {
      await importLegacyAccounts([...selected], identity.sub);
      fireAuthChanged();
    } catch (err) {
      setError({ kind: 'import', message: requestErrorText(err, ACCOUNT_ERROR_FALLBACK) });
    } finally {
      setImporting(false);
    }
  };

  const checkAgain = () => {
    setLoading(true);
    setError(null);
    setRetry((n) => n + 1);
  };

  const loadFailed = error?.kind === 'load';
  const importLabel = importing ? '가져오는 중…' : error?.kind === 'import' ? '선택 계정 다시 가져오기' : '선택 계정 가져오기';

  return (
    <section
      aria-label="이전 메일 계정 복구"
      className="max-h-80 shrink-0 overflow-y-auto border-b border-border bg-secondary px-4 py-3 text-sm text-secondary-foreground"
    >
      <div className="mx-auto flex max-w-3xl flex-col gap-3">
        {accounts.length > 0 && (
          <>
            <div className="flex items-start gap-2">
              <History className="mt-0.5 h-4 w-4 shrink-0 text-primary" aria-hidden />
              <div>
                <h2 className="font-semibold">기존 로컬 메일 계정을 발견했습니다</h2>
                <p className="text-muted-foreground">
                  이 기기에 저장된 계정 중 사용할 계정을 선택하면 현재 PAVO 계정 <strong className="text-foreground">{identity.email}</strong>에 연결합니다.
                </p>
              </div>
            </div>
            <fieldset disabled={importing} className="flex flex-col gap-1 pl-6">
              <legend className="sr-only">가져올 메일 계정 선택</legend>
              {accounts.map((account) => (
                <Checkbox
                  key={account.email}
                  size="sm"
                  isSelected={selected.has(account.email)}
                  isDisabled={importing}
                  onValueChange={(on) => toggle(account.email, on)}
                >
                  {account.email}
                  {account.provider !== '' && ` (${account.provider})`}
                </Checkbox>
              ))}
            </fieldset>
          </>
        )}
        {error && (
          <p role="alert" className="text-danger">
            {error.kind === 'load' ? '기존 로컬 계정을 확인하지 못했습니다. ' : '선택한 계정을 가져오지 못했습니다. '}
            {error.message}
          </p>
        )}
        <div className="flex justify-end">
          {loadFailed ? (
            <Button size="sm" variant="flat" isDisabled={loading} onPress={checkAgain}>
              다시 확인
            </Button>
          ) : (
            accounts.length > 0 && (
              <Button size="sm" color="primary" isDisabled={selected.size === 0 || importing} isLoading={importing} onPress={runImport}>
                {importLabel}
              </Button>
            )
          )}
        </div>
      </div>
    </section>
  );
}
