// The parts of a mail record that reading views look at. The daemon's records carry fewer fields
// (see local-http-mail-map); every extra field here is optional, so those records fit as they are.
import type { Email, EmailAddress } from '../local-http-mail-map';

export interface PartRef {
  partId: string;
}

export interface ViewedAttachment {
  name?: string;
  type?: string;
  size?: number;
  blobId?: string;
  partId?: string;
  cid?: string;
}

export interface ViewedEmail extends Omit<Email, 'bodyValues' | 'headers' | 'attachments'> {
  sentAt?: string;
  cc?: EmailAddress[];
  bcc?: EmailAddress[];
  replyTo?: EmailAddress[];
  inReplyTo?: string[];
  references?: string[];
  headers?: Record<string, string | string[]>;
  attachments?: ViewedAttachment[];
  bodyValues?: Record<string, { value: string } | undefined>;
  htmlBody?: PartRef[];
  textBody?: PartRef[];
}

/** Which reading view renders: the message viewer, or a card of the conversation view. */
export type RenderProfile = 'viewer' | 'card';

export type ExternalContentPolicy = 'ask' | 'block' | 'allow';
