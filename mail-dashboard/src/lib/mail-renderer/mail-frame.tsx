import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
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

/**
 * Bodies written into one frame before a new frame is made: each written document adds its policy
 * to the ones the frame's document already holds.
 */
export const MAX_WRITES_PER_FRAME = 100;

interface Written {
  frame: HTMLIFrameElement;
  doc: Document;
  detach: () => void;
  /** Bodies written into this frame so far. */
  writes: number;
}

/**
 * A message body in its own sandboxed frame: nothing in it runs, it loads only what its policy
 * allows, and its styles stay inside it.
 *
 * The document is written into the frame directly (no navigation), right when the frame is put
 * into the page, so the body paints together with the rest of the message. The next body (another
 * message, another theme) is written into the same frame as long as it may load no more than the
 * last one.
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

  const [generation, setGeneration] = useState(0);

  const write = useCallback((frame: HTMLIFrameElement) => {
    const before = writtenRef.current;
    before?.detach();
    writtenRef.current = null;
    const writes = before?.frame === frame ? before.writes + 1 : 1;
    // The next body starts at the top, in a frame sized anew to it (before the next paint).
    const view = frame.contentWindow;
    if (writes > 1 && view && (view.scrollX || view.scrollY)) view.scrollTo(0, 0);
    frame.style.height = '0px';
    const doc = writeFrameDocument(frame, htmlRef.current);
    if (doc) writtenRef.current = { frame, doc, detach: attachMailFrame(frame), writes };
  }, []);

  useLayoutEffect(() => {
    htmlRef.current = html;
    const frame = frameRef.current;
    if (!frame) return;
    const written = writtenRef.current;
    if (written?.frame === frame && written.writes >= MAX_WRITES_PER_FRAME) setGeneration((g) => g + 1);
    else write(frame);
  }, [html, allowRemote, generation, write]);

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
      key={`${allowRemote ? 'remote' : 'blocked'}:${generation}`}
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
