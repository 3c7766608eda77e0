import { Button } from '@heroui/react';
import { CheckCircle2, MailPlus } from 'lucide-react';
import type { PavoIdentity } from '../../lib/local-gui-backend';

export interface EmptyInboxProps {
  identity: PavoIdentity;
  onConnect: () => void;
}

export function EmptyInbox({ identity, onConnect }: EmptyInboxProps) {
  return (
    <div className="flex h-full min-h-0 flex-col bg-background">
      <header className="shrink-0 border-b border-border px-6 py-4">
        <h2 className="text-lg font-semibold text-foreground">받은편지함</h2>
        <p className="mt-1 flex items-center gap-1.5 text-sm text-muted-foreground">
          <CheckCircle2 className="h-4 w-4 text-emerald-500" aria-hidden />
          <span className="min-w-0 truncate">PAVO 로그인됨 · {identity.email}</span>
        </p>
      </header>
      <div className="flex flex-1 items-center justify-center overflow-y-auto p-6">
        <div className="flex max-w-md flex-col items-center gap-4 text-center">
          <div className="flex h-16 w-16 items-center justify-center rounded-2xl bg-accent text-accent-foreground">
            <MailPlus className="h-8 w-8" aria-hidden />
          </div>
          <h3 className="text-xl font-semibold text-foreground">메일 계정을 연결해 보세요</h3>
          <p className="text-sm leading-relaxed text-muted-foreground">
            Gmail, 카카오메일 또는 IMAP을 지원하는 메일을 연결하면 이곳에서 메일을 읽고 보낼 수 있습니다.
          </p>
          <Button color="primary" onPress={onConnect}>
            메일 계정 연결
          </Button>
          <p className="text-xs text-muted-foreground">연결은 나중에 해도 됩니다. 설정은 지금 사용할 수 있습니다.</p>
        </div>
      </div>
    </div>
  );
}
