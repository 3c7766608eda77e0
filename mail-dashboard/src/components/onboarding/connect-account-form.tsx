import { useId, useState, type FormEvent, type InputHTMLAttributes } from 'react';
import { Button } from '@heroui/react';
import { requestErrorText } from '../../lib/error-text';
import { connectMailAccount } from '../../lib/local-gui-backend';
import { ACCOUNT_ERROR_FALLBACK } from '../../lib/local-http-mail-tools';
import { mergeClassNames } from '../../lib/utils';
import { connectRequest, initialService, type ConnectFields, type MailService } from './connect-account-request';

export interface ConnectAccountFormProps {
  defaultEmail: string;
}

const SERVICES: { key: MailService; label: string }[] = [
  { key: 'gmail', label: 'Gmail' },
  { key: 'kakao', label: '카카오' },
  { key: 'imap', label: '직접 연결(IMAP/SMTP)' },
];

const INTRO: Record<MailService, string> = {
  imap: '메일 제공업체의 IMAP·SMTP 연결 정보를 입력하세요. 회사 메일이나 개인 메일 서버도 연결할 수 있습니다.',
  kakao: '카카오메일 설정에서 IMAP을 켠 뒤, 카카오계정의 앱 비밀번호로 연결합니다.',
  gmail: 'Google 계정에서 발급한 16자리 앱 비밀번호로 연결합니다.',
};

const PASSWORD_PLACEHOLDER: Record<MailService, string> = {
  imap: '메일 계정 비밀번호',
  kakao: '카카오 앱 비밀번호',
  gmail: 'xxxx xxxx xxxx xxxx',
};

const SUBMIT: Record<MailService, string> = { imap: '메일 계정 연결', kakao: '카카오메일 연결', gmail: 'Gmail 연결' };

interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
}

function Field({ label, className, ...input }: FieldProps) {
  const id = useId();
  return (
    <div className={mergeClassNames('flex min-w-0 flex-col gap-1', className)}>
      <label htmlFor={id} className="text-sm font-medium text-foreground">
        {label}
      </label>
      <input
        id={id}
        className="h-10 w-full rounded-md border border-input bg-background px-3 text-sm text-foreground outline-none placeholder:text-muted-foreground focus:border-ring focus:ring-2 focus:ring-ring/30 disabled:opacity-60"
        {...input}
      />
    </div>
  );
}

const NO_AUTOCORRECT = { autoCapitalize: 'none', autoCorrect: 'off', spellCheck: false } as const;

export function ConnectAccountForm({ defaultEmail }: ConnectAccountFormProps) {
  const [service, setService] = useState<MailService>(() => initialService(defaultEmail));
  const [fields, setFields] = useState<ConnectFields>({
    email: defaultEmail,
    password: '',
    imapHost: '',
    imapPort: '993',
    smtpHost: '',
    smtpPort: '465',
    imapUsername: '',
    smtpUsername: '',
  });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const set = (key: keyof ConnectFields) => (event: { target: { value: string } }) =>
    setFields((f) => ({ ...f, [key]: event.target.value }));

  const choose = (next: MailService) => {
    setService(next);
    setError('');
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError('');
    const request = connectRequest(service, fields);
    try {
      await connectMailAccount(request.email, request.password, request.settings);
    } catch (err) {
      setError(requestErrorText(err, ACCOUNT_ERROR_FALLBACK));
    } finally {
      setBusy(false);
    }
  };

  const imap = service === 'imap';
  return (
    <form onSubmit={submit} className="flex flex-col gap-4">
      <fieldset disabled={busy} className="flex min-w-0 flex-col gap-4">
        <div role="group" aria-label="메일 서비스" className="grid grid-cols-3 gap-2">
          {SERVICES.map(({ key, label }) => (
            <button
              key={key}
              type="button"
              aria-pressed={service === key}
              onClick={() => choose(key)}
              className={mergeClassNames(
                'rounded-md border px-2 py-2 text-sm font-medium transition-colors',
                service === key
                  ? 'border-blue-500 bg-blue-500 text-white'
                  : 'border-input bg-background text-foreground hover:bg-muted',
              )}
            >
              {label}
            </button>
          ))}
        </div>
        <p className="text-sm text-muted-foreground">{INTRO[service]}</p>
        <Field label="이메일" type="email" required autoComplete="username" value={fields.email} onChange={set('email')} />
        <Field
          label={imap ? '비밀번호 또는 앱 비밀번호' : '앱 비밀번호'}
          type="password"
          name="gmail-app-password"
          required
          autoComplete="current-password"
          placeholder={PASSWORD_PLACEHOLDER[service]}
          value={fields.password}
          onChange={set('password')}
        />
        <p className="text-xs leading-relaxed text-muted-foreground">
          연결 후 PAVO 계정에 암호화해 저장을 시도합니다. 저장에 성공하면 같은 PAVO 계정으로 로그인한 다른 기기에서도 연결할 수 있습니다. 저장하지 못하면 이 기기에만 연결됩니다.
        </p>
        {imap ? (
          <>
            <div className="grid grid-cols-[1fr_7rem] gap-3">
              <Field label="IMAP 서버" required placeholder="imap.example.com" value={fields.imapHost} onChange={set('imapHost')} {...NO_AUTOCORRECT} />
              <Field label="IMAP 포트" type="number" min={1} max={65535} required value={fields.imapPort} onChange={set('imapPort')} />
            </div>
            <div className="grid grid-cols-[1fr_7rem] gap-3">
              <Field label="SMTP 서버" required placeholder="smtp.example.com" value={fields.smtpHost} onChange={set('smtpHost')} {...NO_AUTOCORRECT} />
              <Field label="SMTP 포트" type="number" min={1} max={65535} required value={fields.smtpPort} onChange={set('smtpPort')} />
            </div>
            <p className="text-xs text-muted-foreground">
              IMAP 993 · SMTP 465는 TLS, IMAP 143 · SMTP 587/25는 STARTTLS를 사용합니다. 그 외 포트는 TLS로 연결합니다.
            </p>
            <Field label="IMAP 로그인 아이디 (선택)" placeholder="기본값: 이메일 주소" value={fields.imapUsername} onChange={set('imapUsername')} {...NO_AUTOCORRECT} />
            <Field label="SMTP 로그인 아이디 (선택)" placeholder="기본값: IMAP 로그인 아이디" value={fields.smtpUsername} onChange={set('smtpUsername')} {...NO_AUTOCORRECT} />
          </>
        ) : (
          <p className="rounded-md bg-muted px-3 py-2 text-xs text-muted-foreground">
            {service === 'kakao' ? (
              '카카오메일 → 설정 → IMAP/POP3 사용함, 카카오계정 → 계정 보안 → 2단계 인증 → 앱 비밀번호.'
            ) : (
              <>Google 계정 → 보안 → 2단계 인증 → 앱 비밀번호에서 &quot;PAVO Mail&quot;을 만드세요.</>
            )}
          </p>
        )}
        {error && (
          <p role="alert" className="text-sm text-danger">
            {error}
          </p>
        )}
        <Button type="submit" color="primary" fullWidth isLoading={busy}>
          {busy ? '연결 중…' : SUBMIT[service]}
        </Button>
      </fieldset>
    </form>
  );
}
