import { useMemo } from 'react';
import { MailFrame } from '../../lib/mail-renderer/mail-frame';
import type { RenderProfile, ViewedEmail } from '../../lib/mail-renderer/record';
import { renderMailBody, type RenderedBody } from '../../lib/mail-renderer/render';

/** The body of a message, computed once per record and blocking choice. */
export function useRenderedBody(email: ViewedEmail | null, profile: RenderProfile, block: boolean): RenderedBody {
  return useMemo(() => renderMailBody(email, profile, block), [email, profile, block]);
}

export interface MailBodyProps {
  body: RenderedBody;
  profile: RenderProfile;
  /** Remote content may load (the frame's own policy follows this). */
  allowRemote: boolean;
}

/** Draws a rendered body: HTML and text in the isolated frame, a preview or nothing as plain text. */
export function MailBody({ body, profile, allowRemote }: MailBodyProps) {
  if (body.kind === 'html' || body.kind === 'text') {
    return <MailFrame markup={body.markup} kind={body.kind} profile={profile} allowRemote={allowRemote} title="메일 본문" />;
  }
  if (body.kind === 'preview') {
    // The preview markup is escaped text with <br> for line breaks; draw it as text lines.
    const lines = body.markup
      .split('<br>')
      .map((line) => line.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&'));
    return (
      <div className={profile === 'viewer' ? 'italic text-[#666]' : 'text-sm text-muted-foreground'} data-mail-preview>
        {lines.map((line, i) => (
          <span key={i}>
            {i > 0 && <br />}
            {line}
          </span>
        ))}
      </div>
    );
  }
  return profile === 'viewer' ? <p className="text-[#999]">No content available</p> : null;
}
