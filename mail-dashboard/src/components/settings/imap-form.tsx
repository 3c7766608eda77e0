// The form that connects a Kakao, Naver or other IMAP account through the daemon.
import { useId, type FormEvent, type ReactNode } from 'react';
import { IMAP_PRESETS, correctedAddress, withProvider, type ImapFields, type ImapProvider } from './imap-logic';

export interface ImapFormProps {
  fields: ImapFields;
  onFields: (fields: ImapFields) => void;
  connecting: boolean;
  /** Another account operation runs: only one at a time, so Connect waits for it. */
  busy?: boolean;
  status: string;
  onSubmit: () => void;
  onCancel: () => void;
}

const inputClass =
  'w-full rounded-md border border-border bg-background px-2.5 py-1.5 text-sm text-foreground placeholder:text-muted-foreground read-only:bg-muted read-only:text-muted-foreground';

function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="flex min-w-0 flex-col gap-1">
      <label htmlFor={id} className="text-xs font-medium text-muted-foreground">
        {label}
      </label>
      {children(id)}
    </div>
  );
}

export function ImapForm({ fields, onFields, connecting, busy = false, status, onSubmit, onCancel }: ImapFormProps) {
  const fixed = fields.provider !== 'other';
  const set = (patch: Partial<ImapFields>) => onFields({ ...fields, ...patch });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <form className="flex w-full flex-col gap-3" onSubmit={submit} aria-label="IMAP 연결">
      <Field label="Email Provider">
        {(id) => (
          <select id={id} className={inputClass} value={fields.provider} onChange={(e) => onFields(withProvider(fields, e.target.value as ImapProvider))}>
            <option value="kakao">Kakao Mail ({IMAP_PRESETS.kakao.imapHost})</option>
            <option value="naver">Naver Mail ({IMAP_PRESETS.naver.imapHost})</option>
            <option value="other">Other IMAP</option>
          </select>
        )}
      </Field>
      <Field label="Email Address">
        {(id) => (
          <input
            id={id}
            type="email"
            required
            className={inputClass}
            placeholder="name@kakao.com"
            value={fields.email}
            onChange={(e) => set({ email: correctedAddress(fields.provider, e.target.value) })}
          />
        )}
      </Field>
      <Field label="App Password">
        {(id) => <input id={id} type="password" required className={inputClass} placeholder="앱 비밀번호" value={fields.password} onChange={(e) => set({ password: e.target.value })} />}
      </Field>
      <div className="grid grid-cols-[1fr_6rem] gap-2">
        <Field label="IMAP Host">
          {(id) => <input id={id} required readOnly={fixed} className={inputClass} placeholder="imap.example.com" value={fields.imapHost} onChange={(e) => set({ imapHost: e.target.value })} />}
        </Field>
        <Field label="Port">
          {(id) => <input id={id} required readOnly={fixed} inputMode="numeric" className={inputClass} placeholder="993" value={fields.imapPort} onChange={(e) => set({ imapPort: e.target.value })} />}
        </Field>
      </div>
      <p className="text-xs font-medium text-muted-foreground">SMTP Settings (for sending)</p>
      <div className="grid grid-cols-[1fr_6rem] gap-2">
        <Field label="SMTP Host">
          {(id) => <input id={id} className={inputClass} placeholder="smtp.example.com" value={fields.smtpHost} onChange={(e) => set({ smtpHost: e.target.value })} />}
        </Field>
        <Field label="Port">
          {(id) => <input id={id} inputMode="numeric" className={inputClass} placeholder="465" value={fields.smtpPort} onChange={(e) => set({ smtpPort: e.target.value })} />}
        </Field>
      </div>
      <div className="flex justify-end gap-2">
        <button type="button" className="rounded-md px-3 py-1.5 text-sm hover:bg-muted" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" disabled={connecting || busy} className="rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:cursor-not-allowed disabled:opacity-60">
          {connecting ? 'Connecting...' : 'Connect'}
        </button>
      </div>
      {status && <p className="text-sm text-red-600 dark:text-red-400">{status}</p>}
    </form>
  );
}
