// What the app does inside a loaded mail frame: size it to its content, send its links to the
// user's browser instead of navigating, and pass key presses and mouse presses on to the app as
// if they happened on the frame.
import { handleMailLinkClick, linkAround } from './links';

const KEY_FIELDS = ['key', 'code', 'location', 'repeat', 'shiftKey', 'ctrlKey', 'altKey', 'metaKey'] as const;

/** Whether the key is the layout's "a" (a Latin letter as given, else the key at A's place, as on a Korean layout). */
const selectAllLetter = (event: KeyboardEvent) => (/^[a-z]$/i.test(event.key) ? event.key.toLowerCase() === 'a' : event.code === 'KeyA');

/** The tallest the frame is ever made; a longer document scrolls inside it. */
export const MAX_FRAME_HEIGHT = 100_000;
/** Growths of the document right after the frame grew to fit it, in a row, that end the chase. */
export const MAX_CHASED_GROWTHS = 12;

/** The height the frame needs to show its whole document (lays the document out if it must). */
export function contentHeight(doc: Document): number {
  const body = doc.body;
  if (!body) return 0;
  return Math.ceil(body.getBoundingClientRect().height);
}

/**
 * Decides the frame's height from its document's measured heights. The frame grows and shrinks
 * with its document, but a document whose height follows the frame's own (a body of
 * `min-height: 110vh`, `calc(100vh + 40px)`, percentages of the viewport) would grow without end:
 * when the document keeps growing right after each growth of the frame, the frame stops
 * following it (`settled`) and the document scrolls inside the frame instead.
 */
export class FrameHeight {
  private given = 0;
  private chased = 0;
  /** The frame no longer follows its document. */
  settled = false;

  /**
   * The height to give the frame for the document's measured `height`, or null to leave the frame
   * as it is. `justGrown`: the frame was grown a moment ago (within two frames), so this growth of
   * the document may be the frame's own growth fed back.
   */
  next(height: number, justGrown: boolean): number | null {
    if (this.settled || height === this.given) return null;
    this.chased = height > this.given && justGrown ? this.chased + 1 : 0;
    if (this.chased >= MAX_CHASED_GROWTHS || height > MAX_FRAME_HEIGHT) {
      this.settled = true;
      if (height > MAX_FRAME_HEIGHT && this.given < MAX_FRAME_HEIGHT) return (this.given = MAX_FRAME_HEIGHT);
      return null;
    }
    this.given = height;
    return height;
  }
}

/**
 * Makes `html` the frame's whole document without a navigation: the frame's own first, empty
 * document is opened and written in place, so the body is there at once, in this task, and paints
 * with the app's next frame. The frame must be sandboxed without scripts (nothing written runs)
 * and `html` must carry its policy first in its head (it holds from that point of the parse on).
 * A document keeps every policy it was ever given: writing it again can only narrow what it may
 * load, never widen it, so a document that may load more than the last one needs a new frame.
 * Returns the document written, or null when the frame has none (not in a page).
 */
export function writeFrameDocument(frame: HTMLIFrameElement, html: string): Document | null {
  const doc = frame.contentDocument;
  if (!doc) return null;
  doc.open();
  doc.write(html);
  doc.close();
  return doc;
}

/**
 * Attaches to a loaded frame and sizes it to its document (its style's height); `onHeight` hears
 * each height given. Returns the detach function.
 */
export function attachMailFrame(
  frame: HTMLIFrameElement,
  onHeight: (height: number) => void = () => {},
  openLink?: (address: string) => void,
): () => void {
  const doc = frame.contentDocument;
  if (!doc) return () => {};

  // Neither this frame nor the app window navigates; web and mail addresses open in the browser.
  const stopLinks = (event: MouseEvent) => void handleMailLinkClick(event, openLink);
  const stopLinkDrag = (event: Event) => {
    if (linkAround(event.target)) event.preventDefault();
  };
  const stopSubmit = (event: Event) => event.preventDefault();
  const forwardKey = (event: KeyboardEvent) => {
    // Enter on a focused link follows the link (its click is handled above); the app's Enter
    // shortcut must not take that press away.
    if (event.key === 'Enter' && linkAround(event.target)) return;
    // Ctrl+A in the body selects the body's text (to copy it), not every message of the list.
    if ((event.ctrlKey || event.metaKey) && !event.altKey && selectAllLetter(event)) return;
    const init: KeyboardEventInit = { bubbles: true, cancelable: true, composed: true };
    for (const field of KEY_FIELDS) (init as Record<string, unknown>)[field] = event[field];
    const copy = new KeyboardEvent(event.type, init);
    if (!frame.dispatchEvent(copy)) event.preventDefault();
  };
  const forwardPress = (event: MouseEvent) => {
    frame.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: event.button, clientX: event.clientX, clientY: event.clientY }));
  };

  doc.addEventListener('click', stopLinks, true);
  doc.addEventListener('auxclick', stopLinks, true);
  doc.addEventListener('submit', stopSubmit, true);
  doc.addEventListener('dragstart', stopLinkDrag, true);
  doc.addEventListener('keydown', forwardKey);
  doc.addEventListener('mousedown', forwardPress);

  const sizing = new FrameHeight();
  const view = frame.ownerDocument.defaultView;
  let growing = 0;
  const apply = (height: number) => {
    const given = sizing.next(height, growing > 0);
    if (sizing.settled) {
      // The rest of a document taller than its frame is reached by scrolling the frame.
      doc.documentElement.style.overflowY = 'auto';
      observer?.disconnect();
    }
    if (given === null) return;
    growing += 1;
    const done = () => (growing -= 1);
    if (view) view.requestAnimationFrame(() => view.requestAnimationFrame(done));
    else done();
    // Set here, not through a render of the app: the next layout already sees it.
    frame.style.height = `${given}px`;
    onHeight(given);
  };

  // The body's size comes from the observer once the frame has been laid out in its own time, so
  // measuring never forces a layout of the document; images that load later resize it again.
  let observer: ResizeObserver | null = null;
  const measureNow = () => apply(contentHeight(doc));
  if (typeof ResizeObserver === 'function' && doc.body) {
    observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].borderBoxSize?.[0];
      if (box) apply(Math.ceil(box.blockSize));
      else measureNow();
    });
    observer.observe(doc.body);
  } else {
    measureNow();
    doc.addEventListener('load', measureNow, true);
  }

  return () => {
    observer?.disconnect();
    doc.removeEventListener('click', stopLinks, true);
    doc.removeEventListener('auxclick', stopLinks, true);
    doc.removeEventListener('submit', stopSubmit, true);
    doc.removeEventListener('dragstart', stopLinkDrag, true);
    doc.removeEventListener('keydown', forwardKey);
    doc.removeEventListener('mousedown', forwardPress);
    doc.removeEventListener('load', measureNow, true);
  };
}
