// What the connect form sends for each mail service.
import type { MailServerSettings } from '../../lib/local-gui-backend';

export type MailService = 'gmail' | 'kakao' | 'imap';

export const KAKAO_DOMAIN = 'kakao.com';

export const PRESETS: Record<'gmail' | 'kakao', MailServerSettings> = {
  gmail: { host: 'imap.gmail.com', port: 993, smtpHost: 'smtp.gmail.com', smtpPort: 465 },
  kakao: { host: 'imap.kakao.com', port: 993, smtpHost: 'smtp.kakao.com', smtpPort: 465 },
};

export interface ConnectFields {
  email: string;
  password: string;
  imapHost: string;
  imapPort: string;
  smtpHost: string;
  smtpPort: string;
  imapUsername: string;
  smtpUsername: string;
}

export interface ConnectRequest {
  email: string;
  password: string;
  settings: MailServerSettings;
}

export function initialService(defaultEmail: string): MailService {
  return defaultEmail.toLowerCase().endsWith(`@${KAKAO_DOMAIN}`) ? 'kakao' : 'gmail';
}

export function connectRequest(service: MailService, fields: ConnectFields): ConnectRequest {
  const email = fields.email.trim();
  if (service !== 'imap') return { email, password: fields.password, settings: { ...PRESETS[service] } };
  const settings: MailServerSettings = {
    host: fields.imapHost.trim(),
    port: Number(fields.imapPort),
    smtpHost: fields.smtpHost.trim(),
    smtpPort: Number(fields.smtpPort),
  };
  if (fields.imapUsername.trim() !== '') settings.username = fields.imapUsername.trim();
  if (fields.smtpUsername.trim() !== '') settings.smtpUsername = fields.smtpUsername.trim();
  return { email, password: fields.password, settings };
}
