import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { useThemeStore } from '../../stores/theme-store';
import { mergeClassNames } from '../utils';
import { attachMailFrame, writeFrameDocument } from './frame-bridge';
import { buildFrameDocument, FRAME_TOKENS } from './frame-document';
import type { RenderProfile } from './record';
import contentCss from '../../styles/email-content.css?raw';

export interface MailFrameProps {
  /** Sanitised HTML or linked text from renderMailBody. */
  markup: string;
  kind: 'html' | 'text';
  profile: RenderProfile;
  /** Remote images, styles and fonts may load. */
  allowRemote: boolean;
  /** The frame's accessible name. */
  title: string;
  className?: string;
}

function currentTokens(): Record<string, string> {
  const style = getComputedStyle(document.documentElement);
  const tokens: Record<string, string> = {};
  for (const name of FRAME_TOKENS) {
    const value = style.getPropertyValue(name).trim();
    if (value) tokens[name] = value;
  }
  return tokens;
}

/** The frame starts empty; the frame bridge then sizes it to its document. */
const FRAME_STYLE = { height: 0 };

interface Written {
  frame: HTMLIFrameElement;
  doc: Document;
  detach: () => void;
}

/**
 * A message body in its own sandboxed frame: nothing in it runs, it loads only what its policy
 * allows, and its styles stay inside it.
 *
 * The document is written into the frame directly (no navigation), right when the frame is put
 * into the page, so the body paints together with the rest of the message.
 */
export const MailFrame = memo(function MailFrame({ markup, kind, profile, allowRemote, title, className }: MailFrameProps) {
  const dark = useThemeStore((s) => s.resolvedTheme === 'dark');
  const frameRef = useRef<HTMLIFrameElement>(null);
  const writtenRef = useRef<Written | null>(null);
  const htmlRef = useRef('');

  // The theme's tokens are read when the document is built; a theme change builds it anew.
  const html = useMemo(
    () => buildFrameDocument({ markup, kind, profile, allowRemote, dark, tokens: currentTokens(), contentCss }),
    [markup, kind, profile, allowRemote, dark],
  );

  const write = useCallback((frame: HTMLIFrameElement) => {
    writtenRef.current?.detach();
    writtenRef.current = null;
    const doc = writeFrameDocument(frame, htmlRef.current);
    if (doc) writtenRef.current = { frame, doc, detach: attachMailFrame(frame) };
  }, []);

  useLayoutEffect(() => {
    htmlRef.current = html;
    if (frameRef.current) write(frameRef.current);
  }, [html, allowRemote, write]);

  // A frame taken out of the page and put back (moved among its siblings) starts over with an
  // empty document of its own; it gets its body again.
  const onLoad = useCallback(() => {
    const frame = frameRef.current;
    const written = writtenRef.current;
    if (frame && written?.frame === frame && frame.contentDocument && frame.contentDocument !== written.doc) write(frame);
  }, [write]);

  useEffect(
    () => () => {
      writtenRef.current?.detach();
      writtenRef.current = null;
    },
    [],
  );

  // A document keeps every policy it was given, so a body that may load remote content gets a
  // frame of its own, never one whose document once had the blocking policy (and the reverse).
  return (
    <iframe
      key={allowRemote ? 'remote' : 'blocked'}
      ref={frameRef}
      title={title}
      sandbox="allow-same-origin"
      onLoad={onLoad}
      referrerPolicy="no-referrer"
      data-mail-frame={profile}
      style={FRAME_STYLE}
      className={mergeClassNames('block w-full border-0 bg-transparent', className)}
    />
  );
});
