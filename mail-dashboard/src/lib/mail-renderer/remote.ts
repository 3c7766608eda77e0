// Finding and neutralising every address in a message that the browser would load by itself.
import type { RenderProfile } from './record';

/**
 * Whether loading `address` would reach the network: everything but inline data, content-id
 * references to the message's own parts and same-document fragments. Relative addresses count
 * as remote too (they would load from the app's origin).
 */
export function isRemoteAddress(address: string): boolean {
  // Browsers drop surrounding spaces and control characters and tabs or line breaks inside.
  // eslint-disable-next-line no-control-regex
  const clean = address.replace(/^[\s\u0000-\u001f]+|[\s\u0000-\u001f]+$/g, '').replace(/[\t\n\r]/g, '').toLowerCase();
  if (clean === '' || clean.startsWith('#')) return false;
  return !(clean.startsWith('data:') || clean.startsWith('cid:'));
}

/** The addresses inside url(...) in CSS text, quoted or not. */
const URL_FUNCTION = /url\s*\(\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|([^)]*?))\s*\)/gi;
/** image-set() takes plain strings as image addresses, so it is replaced as a whole. */
const IMAGE_SET = /(?:-webkit-)?image-set\s*\((?:[^()]|\([^()]*\))*\)/gi;

export interface CssBlockResult {
  css: string;
  blocked: boolean;
}

/**
 * Replaces every url(...) that names a remote address. The viewer writes "url()", a card
 * "none" (a card blocks every url(...), whatever its address).
 */
export function blockCssUrls(css: string, profile: RenderProfile): CssBlockResult {
  let blocked = false;
  let out = css.replace(URL_FUNCTION, (match, dq: string | undefined, sq: string | undefined, bare: string | undefined) => {
    const address = dq ?? sq ?? bare ?? '';
    if (profile === 'card' || isRemoteAddress(address)) {
      blocked = true;
      return profile === 'card' ? 'none' : 'url()';
    }
    return match;
  });
  out = out.replace(IMAGE_SET, () => {
    blocked = true;
    return 'none';
  });
  return { css: out, blocked };
}

/** CSS text whose escapes or comments could hide a function name from a plain text search. */
const OBFUSCATED = /\\|\/\*/;

/**
 * A style attribute with its remote addresses removed. Escaped or commented text is first
 * re-read through the browser's own CSS parser, which writes it back in plain form.
 */
export function blockInlineStyle(style: string, profile: RenderProfile, parse: (css: string) => string): CssBlockResult {
  const plain = OBFUSCATED.test(style) ? parse(style) : style;
  return blockCssUrls(plain, profile);
}

/**
 * A style sheet with @import rules and remote addresses removed. The sheet is parsed by the
 * browser (no load happens: a constructed sheet ignores @import) and written back rule by rule.
 */
export function blockStyleSheet(css: string, profile: RenderProfile): CssBlockResult {
  let text: string;
  try {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    text = Array.from(sheet.cssRules, (rule) => rule.cssText).join('\n');
  } catch {
    // Without a parser nothing of the sheet is kept.
    return { css: '', blocked: css.trim() !== '' };
  }
  const result = blockCssUrls(text, profile);
  return { css: result.css, blocked: result.blocked || /@import/i.test(css) };
}
