// Sanitising mail HTML, and the blocking step that keeps a message from loading anything while
// remote content is not allowed.
import DOMPurify, { type Config } from 'dompurify';
import type { RenderProfile } from './record';
import { blockInlineStyle, blockStyleSheet, isRemoteAddress } from './remote';

const ADD_ATTR = ['target', 'style', 'class', 'width', 'height', 'align', 'valign', 'bgcolor', 'color'];

const VIEWER_FORBID_TAGS = ['script', 'iframe', 'object', 'embed', 'form', 'input', 'button'];
const VIEWER_FORBID_ATTR = ['onerror', 'onload', 'onclick', 'onmouseover', 'onfocus', 'onblur'];
const CARD_FORBID_TAGS = [...VIEWER_FORBID_TAGS, 'meta', 'link', 'base'];
const CARD_FORBID_ATTR = [...VIEWER_FORBID_ATTR, 'onchange', 'onsubmit'];

/** The sanitiser's options for a view, with or without the blocking step. */
export function purifyOptions(profile: RenderProfile, block: boolean): Config {
  if (profile === 'card') {
    return { ADD_TAGS: ['style'], ADD_ATTR: [...ADD_ATTR], FORBID_TAGS: [...CARD_FORBID_TAGS], FORBID_ATTR: [...CARD_FORBID_ATTR] };
  }
  return {
    ADD_TAGS: ['style'],
    ADD_ATTR: [...ADD_ATTR],
    ALLOW_DATA_ATTR: false,
    FORCE_BODY: true,
    FORBID_TAGS: block ? [...VIEWER_FORBID_TAGS, 'link'] : [...VIEWER_FORBID_TAGS],
    FORBID_ATTR: block ? [...VIEWER_FORBID_ATTR, 'background'] : [...VIEWER_FORBID_ATTR],
  };
}

/** A transparent one-pixel image that stands in for a blocked one in the viewer. */
export const BLANK_IMAGE = `data:image/svg+xml;base64,${btoa('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>')}`;

/** Attributes whose address the browser loads by itself (links are followed only on a click). */
const LOADING_ATTRIBUTES = ['src', 'poster', 'background', 'lowsrc', 'dynsrc', 'data', 'action', 'formaction', 'ping', 'icon', 'manifest', 'codebase', 'archive'];
const SOURCE_SETS = ['srcset', 'imagesrcset'];
const LINKING_ELEMENTS = new Set(['a', 'area']);

function reparseStyle(css: string): string {
  const probe = document.createElement('div');
  probe.setAttribute('style', css);
  return probe.style.cssText;
}

/** Runs on every element after its attributes are sanitised; returns whether it blocked anything. */
function blockElement(el: Element, profile: RenderProfile): boolean {
  let blocked = false;
  const tag = el.localName;

  if (tag === 'img') {
    const src = el.getAttribute('src');
    if (src !== null && isRemoteAddress(src)) {
      el.setAttribute('data-blocked-src', src);
      if (profile === 'viewer') {
        el.setAttribute('src', BLANK_IMAGE);
        el.setAttribute('alt', '');
        el.setAttribute('style', 'display: none');
      } else {
        el.removeAttribute('src');
        el.setAttribute('alt', '[Image blocked]');
      }
      blocked = true;
    }
  }

  for (const name of SOURCE_SETS) {
    if (el.hasAttribute(name)) {
      el.removeAttribute(name);
      blocked = true;
    }
  }
  for (const attr of Array.from(el.attributes)) {
    const name = attr.name.toLowerCase();
    const loads = LOADING_ATTRIBUTES.includes(name) || ((name === 'href' || name.endsWith(':href')) && !LINKING_ELEMENTS.has(tag));
    if (loads && isRemoteAddress(attr.value)) {
      el.removeAttribute(attr.name);
      blocked = true;
    }
  }

  const style = el.getAttribute('style');
  if (style !== null && /url|image-set|\\|\/\*/i.test(style)) {
    const result = blockInlineStyle(style, profile, reparseStyle);
    if (result.css !== style) el.setAttribute('style', result.css);
    blocked ||= result.blocked;
  }

  if (tag === 'style') {
    const result = blockStyleSheet(el.textContent ?? '', profile);
    el.textContent = result.css;
    blocked ||= result.blocked;
  }
  return blocked;
}

export interface SanitizeResult {
  html: string;
  /** Something remote was found and blocked. */
  blocked: boolean;
}

/**
 * Sanitises a message's HTML for a view. With `block` the blocking step runs on every element;
 * it is attached for this one sanitisation only.
 */
export function sanitizeMailHtml(markup: string, profile: RenderProfile, block: boolean): SanitizeResult {
  const options = purifyOptions(profile, block);
  if (!block) return { html: DOMPurify.sanitize(markup, options), blocked: false };
  let blocked = false as boolean;
  const hook = (node: Element) => {
    if (blockElement(node, profile)) blocked = true;
  };
  DOMPurify.addHook('afterSanitizeAttributes', hook);
  try {
    const html = DOMPurify.sanitize(markup, options);
    return { html, blocked };
  } finally {
    DOMPurify.removeHook('afterSanitizeAttributes', hook);
  }
}
