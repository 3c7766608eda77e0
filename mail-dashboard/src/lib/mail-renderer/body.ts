// Which body of a message is shown, and how: rich HTML, plain text, the preview, or nothing.
import type { RenderProfile, ViewedEmail } from './record';

export type BodyChoice =
  | { kind: 'html'; value: string }
  | { kind: 'text'; value: string }
  | { kind: 'preview'; value: string }
  | { kind: 'none' };

const RICH_SELECTOR =
  'table, img, style, b, strong, i, em, u, font, div[style], span[style], p[style], h1, h2, h3, h4, h5, h6, ul, ol, blockquote';
const MARKUP_HINTS = ['<div', '<table', '<p', '<html'];

/**
 * Parses markup into a document that is never attached: nothing in it loads or runs.
 */
export function inertDocument(markup: string): Document {
  return new DOMParser().parseFromString(markup, 'text/html');
}

/** Whether a candidate carries formatting worth showing as HTML. */
export function isRichHtml(candidate: string): boolean {
  const doc = inertDocument(candidate);
  if (doc.querySelector(RICH_SELECTOR)) return true;
  if (doc.querySelectorAll('p').length > 2) return true;
  return doc.querySelector('br') !== null;
}

const BLOCK_TAGS = new Set(['p', 'div', 'li', 'tr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'section', 'article', 'header', 'footer']);

// A whole web address without white space or control characters.
const WEB_START = /^https?:\/\/\S+$/i;
const isWebAddress = (href: string) => WEB_START.test(href) && ![...href].some((c) => c.charCodeAt(0) < 0x20 || c.charCodeAt(0) === 0x7f);

/** The words of plain markup, one line per block element; scripts and styles say nothing. */
export function htmlToPlainText(markup: string): string {
  const doc = inertDocument(markup);
  const out: string[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      out.push(node.textContent ?? '');
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const tag = (node as Element).localName;
    if (tag === 'script' || tag === 'style' || tag === 'template' || tag === 'head') return;
    if (tag === 'br') {
      out.push('\n');
      return;
    }
    const block = BLOCK_TAGS.has(tag);
    if (block) out.push('\n');
    node.childNodes.forEach(walk);
    // A web link keeps its address after its words, so the text view can still link it.
    if (tag === 'a') {
      const href = (node as Element).getAttribute('href')?.trim() ?? '';
      if (isWebAddress(href) && (node.textContent ?? '').trim() !== href) out.push(` ${href} `);
    }
    if (block) out.push('\n');
  };
  walk(doc.body);
  return out
    .join('')
    .split('\n')
    .map((line) => line.replace(/[ \t\f\v\r]+/g, ' ').trim())
    .join('\n')
    .replace(/\n{2,}/g, '\n')
    .trim();
}

// Elements that end the line before them and start a new one after them.
const LINE_TAGS = new Set([
  ...BLOCK_TAGS,
  'address', 'aside', 'caption', 'dd', 'details', 'dl', 'dt', 'fieldset', 'figcaption', 'figure', 'form', 'hr', 'main', 'nav', 'ol', 'summary', 'table', 'ul',
]);
// Elements whose content a reader never sees.
const UNSEEN_TAGS = new Set(['head', 'script', 'style', 'template', 'noscript', 'title', 'iframe', 'object', 'embed', 'select', 'textarea']);
const HIDDEN_STYLE = /(^|;)\s*display\s*:\s*none\b/i;

/**
 * An HTML body as the plain text a reader sees in it, for quoting it in a reply or a forward:
 * a line per block, list item, table row and `br`, a blank line between paragraphs; a link as
 * its words; no scripts, styles or hidden content. White space collapses as HTML collapses it
 * (except inside `pre`), and no more than one blank line stands in a row.
 */
export function htmlToQuoteText(markup: string): string {
  const lines: string[] = [];
  let line = '';
  // A paragraph ended: the next words start after a blank line.
  let blankBefore = false;
  const endLine = () => {
    lines.push(line.trimEnd());
    line = '';
  };
  const words = (value: string, pre: boolean) => {
    const s = pre ? value.replace(/\r\n?/g, '\n') : value.replace(/[ \t\n\f\r]+/g, ' ').replace(/^ /, line === '' || line.endsWith(' ') ? '' : ' ');
    if (s === '') return;
    if (blankBefore && line === '' && lines.length > 0 && lines[lines.length - 1] !== '') lines.push('');
    blankBefore = false;
    const [first, ...rest] = s.split('\n');
    line += first;
    for (const next of rest) {
      endLine();
      line = next;
    }
  };
  // A block ends the line before it and the one it holds; a line a `br` already ended stays ended.
  const blockEdge = (paragraph: boolean) => {
    if (line !== '') endLine();
    if (paragraph) blankBefore = true;
  };
  const walk = (node: Node, pre: boolean) => {
    if (node.nodeType === Node.TEXT_NODE) {
      words(node.textContent ?? '', pre);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const element = node as Element;
    const tag = element.localName;
    if (UNSEEN_TAGS.has(tag) || element.hasAttribute('hidden') || HIDDEN_STYLE.test(element.getAttribute('style') ?? '')) return;
    if (tag === 'br') {
      endLine();
      return;
    }
    const block = LINE_TAGS.has(tag);
    if (block) blockEdge(tag === 'p');
    const inPre = pre || tag === 'pre' || tag === 'listing';
    element.childNodes.forEach((child) => walk(child, inPre));
    if (block) blockEdge(tag === 'p');
    // Cells of a row stand side by side.
    else if ((tag === 'td' || tag === 'th') && line !== '' && !line.endsWith(' ')) line += ' ';
  };
  walk(inertDocument(markup).body, false);
  if (line !== '') endLine();

  const out: string[] = [];
  for (const text of lines.map((l) => l.replace(/\u00a0/g, ' ').trimEnd())) {
    if (text === '' && (out.length === 0 || out[out.length - 1] === '')) continue;
    out.push(text);
  }
  while (out.length > 0 && out[out.length - 1] === '') out.pop();
  return out.join('\n');
}

const nonEmpty = (value: string | undefined): string | undefined => (value !== undefined && value !== '' ? value : undefined);

function partValue(email: ViewedEmail, parts: ViewedEmail['htmlBody']): string | undefined {
  const id = parts?.[0]?.partId;
  if (id === undefined || !email.bodyValues || !Object.hasOwn(email.bodyValues, id)) return undefined;
  return email.bodyValues[id]?.value;
}

/** The HTML of a message as a profile takes it: its first HTML part, else the daemon's values. */
export function htmlCandidate(email: ViewedEmail, profile: RenderProfile): string | undefined {
  const fromPart = partValue(email, email.htmlBody);
  if (fromPart !== undefined) return fromPart;
  const values = email.bodyValues;
  if (!values) return undefined;
  if (profile === 'viewer') {
    const first = nonEmpty(values['1']?.value) ?? nonEmpty(values.html?.value);
    if (first !== undefined) return first;
    for (const key of Object.keys(values)) {
      const value = values[key]?.value;
      if (value && MARKUP_HINTS.some((hint) => value.includes(hint))) return value;
    }
    return undefined;
  }
  // A card takes the daemon's own key as well, like the viewer does.
  return nonEmpty(values.html?.value);
}

function textCandidate(email: ViewedEmail): string | undefined {
  const fromPart = partValue(email, email.textBody);
  if (fromPart !== undefined) return fromPart;
  // The daemon's plain-text mail comes as the value "text" without a part reference.
  return nonEmpty(email.bodyValues?.text?.value);
}

/**
 * The body to show: rich HTML first, then the text part (or the daemon's text value), then an
 * HTML value without formatting read as text, then the preview.
 */
export function chooseBody(email: ViewedEmail | null | undefined, profile: RenderProfile, isRich: (candidate: string) => boolean = isRichHtml): BodyChoice {
  if (!email) return { kind: 'none' };
  const html = htmlCandidate(email, profile);
  const rich = html !== undefined && html !== '' && isRich(html);
  if (rich) return { kind: 'html', value: html };
  const text = textCandidate(email);
  if (text !== undefined) return { kind: 'text', value: text };
  if (html !== undefined && html !== '') {
    const plain = htmlToPlainText(html);
    if (plain !== '') return { kind: 'text', value: plain };
  }
  if (email.preview) return { kind: 'preview', value: email.preview };
  return { kind: 'none' };
}
