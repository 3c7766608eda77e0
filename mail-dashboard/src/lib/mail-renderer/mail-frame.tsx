import { memo, useCallback, useEffect, useMemo, useRef } from 'react';
import { useThemeStore } from '../../stores/theme-store';
import { mergeClassNames } from '../utils';
import { attachMailFrame } from './frame-bridge';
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
 * A message body in its own sandboxed frame: nothing in it runs, it loads only what its policy
 * allows, and its styles stay inside it.
 */
export const MailFrame = memo(function MailFrame({ markup, kind, profile, allowRemote, title, className }: MailFrameProps) {
  const dark = useThemeStore((s) => s.resolvedTheme === 'dark');
  const frameRef = useRef<HTMLIFrameElement>(null);
  const detachRef = useRef<(() => void) | null>(null);

  // The theme's tokens are read when the document is built; a theme change builds it anew.
  const srcDoc = useMemo(
    () => buildFrameDocument({ markup, kind, profile, allowRemote, dark, tokens: currentTokens(), contentCss }),
    [markup, kind, profile, allowRemote, dark],
  );

  const onLoad = useCallback(() => {
    detachRef.current?.();
    detachRef.current = frameRef.current ? attachMailFrame(frameRef.current) : null;
  }, []);

  useEffect(
    () => () => {
      detachRef.current?.();
      detachRef.current = null;
    },
    [],
  );

  return (
    <iframe
      ref={frameRef}
      title={title}
      sandbox="allow-same-origin"
      srcDoc={srcDoc}
      onLoad={onLoad}
      referrerPolicy="no-referrer"
      data-mail-frame={profile}
      style={FRAME_STYLE}
      className={mergeClassNames('block w-full border-0 bg-transparent', className)}
    />
  );
});
