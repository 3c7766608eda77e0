// Links in mail bodies: which clicks open an address in the user's browser, and which address.
// Nothing a mail holds navigates the frame or the app window; only web and mail addresses,
// written out in full, go to the desktop's opener.
import { invoke } from '../../../../web/src/shims/core';

const OPENED_SCHEMES = new Set(['http:', 'https:', 'mailto:']);
const XLINK = 'http://www.w3.org/1999/xlink';
/** Longer addresses are not real links; they could not be handed to a program anyway. */
const MAX_ADDRESS = 32_768;

const hasControl = (text: string) => Array.from(text).some((c) => c.charCodeAt(0) < 0x20 || c.charCodeAt(0) === 0x7f);

/**
 * The address a mail link may open, or null. Only an absolute http, https or mailto address
 * counts: relative addresses (which a `<base>` in the mail would otherwise steer), other schemes
 * and addresses with control characters open nothing.
 */
export function openableAddress(href: string | null | undefined): string | null {
  if (typeof href !== 'string') return null;
  const raw = href.trim();
  // A tab or line break inside "java\tscript:" is dropped by the URL parser; refuse them outright.
  if (raw === '' || raw.length > MAX_ADDRESS || hasControl(raw)) return null;
  if (!/^(https?:\/\/|mailto:)/i.test(raw)) return null;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return null;
  }
  if (!OPENED_SCHEMES.has(url.protocol)) return null;
  if (url.protocol !== 'mailto:' && url.hostname === '') return null;
  return url.href;
}

/** Whether a press opens the link: the primary button (with or without Ctrl/Shift) or the middle one. */
export function clickOpensLink(event: Pick<MouseEvent, 'type' | 'button'>): boolean {
  if (event.type === 'click') return event.button === 0;
  if (event.type === 'auxclick') return event.button === 1;
  return false;
}

/** The nearest link element (HTML or SVG `a`, or `area`) around an event target, if any. */
export function linkAround(target: EventTarget | null): Element | null {
  let node = target as Node | null;
  while (node) {
    if (node.nodeType === 1) {
      const name = (node as Element).localName;
      if (name === 'a' || name === 'area') return node as Element;
    }
    node = node.parentNode;
  }
  return null;
}

/** What a link element points at, as written in the mail (SVG links may use xlink:href). */
export function linkHref(link: Element): string | null {
  return link.getAttribute('href') ?? link.getAttributeNS(XLINK, 'href');
}

/** Hands an address to the user's browser through the shell's opener. */
export async function openInBrowser(address: string): Promise<void> {
  try {
    await invoke('plugin:opener|open_url', { url: address });
  } catch (error) {
    console.warn('link not opened:', error);
  }
}

/**
 * Handles a click or auxclick inside a mail body: a link never navigates; an openable address
 * clicked with the primary or middle button goes to `open`. Returns the address opened, if any.
 */
export function handleMailLinkClick(event: MouseEvent, open: (address: string) => void = (a) => void openInBrowser(a)): string | null {
  const link = linkAround(event.target);
  if (!link) return null;
  event.preventDefault();
  if (!clickOpensLink(event)) return null;
  const address = openableAddress(linkHref(link));
  if (address) open(address);
  return address;
}
