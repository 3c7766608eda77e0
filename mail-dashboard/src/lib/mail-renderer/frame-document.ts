// The document of the isolated mail frame: its own Content-Security-Policy first, then the
// mail-body rules, then the body.
import type { RenderProfile } from './record';

/** What the frame may load: never a script; remote images, styles and fonts only when allowed. */
export function framePolicy(allowRemote: boolean): string {
  const remote = allowRemote ? ' http: https:' : '';
  return [
    "default-src 'none'",
    `img-src data: cid:${remote}`,
    `style-src 'unsafe-inline'${remote}`,
    `font-src data:${remote}`,
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

/** Style tokens the mail-body rules read, copied from the app's document into the frame. */
export const FRAME_TOKENS = [
  '--color-border',
  '--color-background',
  '--color-foreground',
  '--color-primary',
  '--color-primary-foreground',
  '--color-muted',
  '--color-muted-foreground',
  '--color-accent',
  '--color-accent-foreground',
] as const;

/** Link chips of forwarded Gmail mail, drawn the same in every message. */
export const LINK_CHIP_CSS = `
.email-content .gmail_chip, .email-content [class*="gmail_chip"], .email-content div[style*="border: 1px solid #e0e0e0"] {
  display: inline-flex !important; flex-direction: row !important; align-items: center !important; flex-wrap: nowrap !important;
  margin: 12px 0 !important; padding: 6px 14px !important; border: 1px solid #e0e0e0 !important; border-radius: 20px !important;
  background: #f1f3f4 !important; color: #3c4043 !important; text-decoration: none !important; max-width: 95% !important;
  box-sizing: border-box !important; font-family: inherit !important; height: 32px !important; line-height: normal !important;
}
.email-content .gmail_chip img, .email-content [class*="gmail_chip"] img, .email-content div[style*="border: 1px solid #e0e0e0"] img {
  width: 16px !important; height: 16px !important; margin: 0 8px 0 0 !important; padding: 0 !important; border: 0 !important; vertical-align: middle !important;
}
.email-content .gmail_chip b, .email-content [class*="gmail_chip"] b, .email-content div[style*="border: 1px solid #e0e0e0"] b,
.email-content .gmail_chip strong, .email-content [class*="gmail_chip"] strong, .email-content div[style*="border: 1px solid #e0e0e0"] strong {
  font-weight: 500 !important; white-space: nowrap !important; overflow: hidden !important; text-overflow: ellipsis !important; font-size: 13px !important;
}
.email-content .gmail_chip a, .email-content [class*="gmail_chip"] a, .email-content div[style*="border: 1px solid #e0e0e0"] a {
  color: inherit !important; text-decoration: none !important;
}
.dark .email-content .gmail_chip, .dark .email-content [class*="gmail_chip"], .dark .email-content div[style*="border: 1px solid #e0e0e0"] {
  background: #3c4043 !important; border-color: #5f6368 !important; color: #e8eaed !important;
}`;

/** The frame's own page rules: no margins, no background of its own, sideways scrolling inside. */
const FRAME_CSS = `
html { overflow: hidden; background: transparent; }
body { margin: 0; display: flow-root; background: transparent; color: var(--color-foreground); }
.pavo-mail-scroll { overflow-x: auto; overflow-y: hidden; }
::-webkit-scrollbar { width: 8px; height: 8px; }
::-webkit-scrollbar-track { background: transparent; }
::-webkit-scrollbar-thumb { background: var(--color-border); border-radius: 9999px; }
::-webkit-scrollbar-thumb:hover { background: var(--color-muted-foreground); }
::-webkit-scrollbar-button { display: none; }
/* Each line of a text mail takes the direction of its own first letter: Arabic or Hebrew lines start at the right. */
.email-content-text { white-space: normal; word-break: keep-all; overflow-wrap: anywhere; unicode-bidi: plaintext; text-align: start; }
.pavo-mail-card img { max-width: 100%; height: auto; }`;

const HTML_STYLE = 'font-family: -apple-system, BlinkMacSystemFont, Segoe UI, Roboto, sans-serif; font-size: 14px; line-height: 1.6';
const TEXT_STYLE = 'font-family: ui-monospace, SF Mono, Consolas, monospace; font-size: 14px; line-height: 1.6; width: auto';

export interface FrameDocumentInput {
  /** Sanitised HTML or linked text, from renderMailBody. */
  markup: string;
  kind: 'html' | 'text';
  profile: RenderProfile;
  allowRemote: boolean;
  dark: boolean;
  /** Values of FRAME_TOKENS in the app's current theme. */
  tokens: Record<string, string>;
  /** The mail-body rules of the app's style sheet. */
  contentCss: string;
}

const cssValue = (value: string) => value.replace(/[;{}<>]/g, '');

export function buildFrameDocument(input: FrameDocumentInput): string {
  const tokens = Object.entries(input.tokens)
    .filter(([name]) => /^--[a-z-]+$/.test(name))
    .map(([name, value]) => `${name}: ${cssValue(value)};`)
    .join(' ');
  const rootClass = input.dark ? 'dark' : 'light';
  const content =
    input.kind === 'html'
      ? `<div class="email-content-wrapper"><div class="email-content" style="${HTML_STYLE}">${input.markup}</div></div>`
      : `<div class="email-content email-content-text" style="${TEXT_STYLE}">${input.markup}</div>`;
  const styles = `:root { ${tokens} color-scheme: ${rootClass}; }\n${FRAME_CSS}\n${input.contentCss.replace(/<\//g, '<\\/')}\n${LINK_CHIP_CSS}`;
  return (
    `<!DOCTYPE html><html class="${rootClass}"><head>` +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(input.allowRemote)}">` +
    `<meta http-equiv="x-dns-prefetch-control" content="off">` +
    `<meta name="referrer" content="no-referrer">` +
    `<style>${styles}</style></head>` +
    `<body><div class="pavo-mail-scroll${input.profile === 'card' ? ' pavo-mail-card' : ''}">${content}</div></body></html>`
  );
}
