// The IMAP connection form's rules: provider presets and the request it sends.

export type ImapProvider = 'kakao' | 'naver' | 'other';

export const IMAP_PRESETS: Record<Exclude<ImapProvider, 'other'>, { imapHost: string; smtpHost: string }> = {
  kakao: { imapHost: 'imap.kakao.com', smtpHost: 'smtp.kakao.com' },
  naver: { imapHost: 'imap.naver.com', smtpHost: 'smtp.naver.com' },
};

export const IMAP_PORT = '993';
export const SMTP_PORT = '465';

export interface ImapFields {
  provider: ImapProvider;
  email: string;
  password: string;
  imapHost: string;
  imapPort: string;
  smtpHost: string;
  smtpPort: string;
}

/** The fields after choosing `provider`: Kakao and Naver bring their servers, "other" keeps what is there. */
export function withProvider(fields: ImapFields, provider: ImapProvider): ImapFields {
  if (provider === 'other') return { ...fields, provider };
  const preset = IMAP_PRESETS[provider];
  return { ...fields, provider, imapHost: preset.imapHost, imapPort: IMAP_PORT, smtpHost: preset.smtpHost, smtpPort: SMTP_PORT };
}

export const INITIAL_IMAP_FIELDS: ImapFields = withProvider(
  { provider: 'kakao', email: '', password: '', imapHost: '', imapPort: IMAP_PORT, smtpHost: '', smtpPort: SMTP_PORT },
  'kakao',
);

/** A typed Kakao address with the common slip "@kaokao" gets "@kakao" instead (first occurrence). */
export function correctedAddress(provider: ImapProvider, email: string): string {
  return provider === 'kakao' ? email.replace('@kaokao', '@kakao') : email;
}

const integer = (text: string): number | undefined => {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? undefined : n;
};

/** The arguments of the `add_external_account` mail tool for the form's fields. */
export function addAccountArguments(f: ImapFields): Record<string, unknown> {
  const preset = f.provider === 'other' ? null : IMAP_PRESETS[f.provider];
  const args: Record<string, unknown> = {
    email: f.email,
    password: f.password,
    host: preset ? preset.imapHost : f.imapHost,
    port: preset ? 993 : (integer(f.imapPort) ?? 993),
    tls: true,
  };
  if (f.smtpHost !== '') args.smtpHost = f.smtpHost;
  const smtpPort = f.smtpPort === '' ? undefined : integer(f.smtpPort);
  if (smtpPort !== undefined) args.smtpPort = smtpPort;
  return args;
}

/** Whether an `add_external_account` answer reports a connected account. */
export function connected(answer: unknown): boolean {
  const a = answer as { content?: { text?: unknown }[]; _meta?: { structuredContent?: unknown } } | null | undefined;
  const structured = a?._meta?.structuredContent as { success?: unknown } | null | undefined;
  if (structured && typeof structured === 'object' && structured.success === true) return true;
  const text = a?.content?.[0]?.text;
  return typeof text === 'string' && text.includes('configured');
}
