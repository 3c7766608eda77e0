// Pure decisions of the reading views: the source text, the delivery time, the unsubscribe
// target, attachment kinds, and recipient lines.
import type { EmailAddress } from './local-http-mail-map';
import type { RenderProfile, ViewedAttachment, ViewedEmail } from './mail-renderer/record';
import { formatBytes } from './utils';

const formatAddress = (a: EmailAddress) => (a.name ? `${a.name} <${a.email}>` : a.email);
const utcDate = (value: string) => new Date(value).toUTCString();
const isBlank = (value: string | undefined) => value === undefined || value.trim() === '';

function firstPartValue(email: ViewedEmail, parts: ViewedEmail['textBody']): string | undefined {
  const id = parts?.[0]?.partId;
  return id === undefined ? undefined : email.bodyValues?.[id]?.value;
}

/** The whole record as text, for the source view and its copy button. */
export function sourceText(email: ViewedEmail): string {
  const lines: string[] = [];
  const line = (text = '') => lines.push(text);

  line('=== EMAIL HEADERS ===');
  line();
  if (email.messageId !== undefined) line(`Message-ID: ${email.messageId}`);
  const addressLines: [string, EmailAddress[] | undefined][] = [
    ['From', email.from],
    ['To', email.to],
    ['Cc', email.cc],
    ['Bcc', email.bcc],
    ['Reply-To', email.replyTo],
  ];
  for (const [name, list] of addressLines) if (list !== undefined) line(`${name}: ${list.map(formatAddress).join(', ')}`);
  if (email.subject) line(`Subject: ${email.subject}`);
  if (email.sentAt !== undefined) line(`Date: ${utcDate(email.sentAt)}`);
  if (email.receivedAt !== undefined) line(`Received-At: ${utcDate(email.receivedAt)}`);
  if (email.inReplyTo !== undefined) line(`In-Reply-To: ${email.inReplyTo.join(', ')}`);
  if (email.references !== undefined) line(`References: ${email.references.join(', ')}`);

  if (email.headers !== undefined) {
    line();
    line('--- Additional Headers ---');
    for (const [name, value] of Object.entries(email.headers)) line(`${name}: ${Array.isArray(value) ? value.join('\n    ') : value}`);
  }

  line();
  line('=== EMAIL METADATA ===');
  line();
  line(`Email ID: ${email.id}`);
  line(`Thread ID: ${email.threadId}`);
  line(`Size: ${formatBytes(email.size)}`);
  line(`Has Attachment: ${email.hasAttachment ? 'Yes' : 'No'}`);
  const keywords = Object.entries(email.keywords ?? {})
    .filter(([, on]) => on === true)
    .map(([k]) => k);
  if (keywords.length > 0) line(`Keywords: ${keywords.join(', ')}`);

  if (email.attachments && email.attachments.length > 0) {
    line();
    line('=== ATTACHMENTS ===');
    line();
    email.attachments.forEach((a, i) => {
      line(`[${i + 1}] ${a.name ? shownFileName(a.name) : 'Unnamed'}`);
      line(`    Type: ${a.type}`);
      line(`    Size: ${formatBytes(a.size ?? 0)}`);
      line(`    Blob ID: ${a.blobId}`);
      if (a.cid !== undefined) line(`    Content-ID: ${a.cid}`);
      line();
    });
  }

  line();
  line('=== EMAIL BODY ===');
  line();
  let body = '';
  const text = firstPartValue(email, email.textBody);
  if (!isBlank(text)) body += `--- Plain Text Version ---\n\n${text}\n\n`;
  const html = firstPartValue(email, email.htmlBody);
  if (!isBlank(html)) body += `--- HTML Version ---\n\n${html}\n\n`;
  const values = email.bodyValues ?? {};
  const keys = Object.keys(values);
  if (body === '' && keys.length > 0) {
    body += '--- Body Parts ---\n\n';
    keys.forEach((key, i) => {
      const value = values[key]?.value;
      if (!isBlank(value)) body += `Part ${i + 1} (${key}):\n${value}\n\n`;
    });
  }
  if (body === '') {
    body = email.preview ? `--- Preview Only ---\n\n${email.preview}\n` : '(No body content available)\n';
  }
  return `${lines.join('\n')}\n${body}`;
}

/** The time between sending and receiving, in words; none up to one minute. */
export function deliveryTime(sentAt: string | undefined, receivedAt: string | undefined): string | null {
  if (!sentAt || !receivedAt) return null;
  const d = Math.abs(new Date(receivedAt).getTime() - new Date(sentAt).getTime());
  if (!(d > 60_000)) return null;
  return formatDuration(d);
}

export function formatDuration(ms: number): string {
  const minutes = Math.floor(ms / 60_000);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (days > 0) return `${days} day${days > 1 ? 's' : ''} ${hours % 24} hour${hours % 24 === 1 ? '' : 's'}`;
  if (hours > 0) return `${hours} hour${hours > 1 ? 's' : ''} ${minutes % 60} minute${minutes % 60 === 1 ? '' : 's'}`;
  return `${minutes} minute${minutes > 1 ? 's' : ''}`;
}

/** The web address a List-Unsubscribe header points at, if any. */
export function unsubscribeTarget(listUnsubscribe: string | undefined): string | undefined {
  if (!listUnsubscribe) return undefined;
  const bracketed = /<\s*(https?:\/\/[^>\s]+)\s*>/i.exec(listUnsubscribe);
  if (bracketed) return bracketed[1];
  return /https?:\/\/\S+/i.exec(listUnsubscribe)?.[0];
}

export type AttachmentKind = 'image' | 'video' | 'audio' | 'document' | 'archive' | 'file';

const extensionOf = (name: string | undefined) => {
  const dot = (name ?? '').lastIndexOf('.');
  return dot < 0 ? '' : (name ?? '').slice(dot + 1).toLowerCase();
};

// Characters that reorder the text around them without being seen: "invoice\u202Efdp.sh"
// reads as "invoicehs.pdf". File names never need them.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export const hasBidiControls = (name: string) => name.search(BIDI_CONTROLS) >= 0;

/** A file name as shown: every direction control written out as [U+XXXX], so the name reads as stored. */
export function shownFileName(name: string): string {
  return name.replace(BIDI_CONTROLS, (c) => `[U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}]`);
}

/** A file name to save under: without direction controls. */
export function savedFileName(name: string): string {
  return name.replace(BIDI_CONTROLS, '');
}

/** Which icon an attachment gets; a card has no office-document row. */
export function attachmentKind(attachment: ViewedAttachment, profile: RenderProfile = 'viewer'): AttachmentKind {
  const name = attachment.name ?? '';
  // A name that hides its real ending gets the icon of that ending, whatever type it claims.
  const type = hasBidiControls(name) ? '' : (attachment.type ?? '').toLowerCase();
  const ext = extensionOf(savedFileName(name));
  if (type.startsWith('image/') || ['jpg', 'jpeg', 'png', 'gif', 'svg', 'webp'].includes(ext)) return 'image';
  if (type.startsWith('video/') || ['mp4', 'avi', 'mov', 'wmv'].includes(ext)) return 'video';
  if (type.startsWith('audio/') || ['mp3', 'wav', 'ogg', 'flac'].includes(ext)) return 'audio';
  if (type === 'application/pdf' || ext === 'pdf') return 'document';
  if (['zip', 'rar', '7z', 'tar', 'gz'].includes(ext)) return 'archive';
  if (profile === 'viewer' && ['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx'].includes(ext)) return 'document';
  return 'file';
}

/** Image attachments are drawn as tiles in the viewer. */
export function isImageAttachment(attachment: ViewedAttachment): boolean {
  const type = (attachment.type ?? '').toLowerCase();
  return type.startsWith('image/') || ['jpg', 'jpeg', 'png', 'gif', 'webp'].includes(extensionOf(attachment.name));
}

export const addressLabel = (a: EmailAddress) => a.name || a.email;

/** The sender's display name: name, else address, else "Unknown". */
export const senderName = (from: EmailAddress[] | undefined) => from?.[0]?.name || from?.[0]?.email || 'Unknown';

/** The viewer's received time, in Korean whatever the interface language. */
export function formatViewerDate(value: string): string {
  return new Date(value).toLocaleString('ko-KR', { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
