// What the app does inside a loaded mail frame: size it to its content, send its links to the
// user's browser instead of navigating, and pass key presses and mouse presses on to the app as
// if they happened on the frame.
import { handleMailLinkClick, linkAround } from './links';

const KEY_FIELDS = ['key', 'code', 'location', 'repeat', 'shiftKey', 'ctrlKey', 'altKey', 'metaKey'] as const;

/** The height the frame needs to show its whole document. */
export function contentHeight(doc: Document): number {
  const body = doc.body;
  if (!body) return 0;
  return Math.ceil(body.getBoundingClientRect().height);
}

/**
 * Attaches to a loaded frame. `onHeight` receives the content height whenever it changes.
 * Returns the detach function.
 */
export function attachMailFrame(
  frame: HTMLIFrameElement,
  onHeight: (height: number) => void,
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

  let last = -1;
  const measure = () => {
    const height = contentHeight(doc);
    if (height !== last) {
      last = height;
      onHeight(height);
    }
  };
  measure();
  let observer: ResizeObserver | null = null;
  if (typeof ResizeObserver === 'function' && doc.body) {
    observer = new ResizeObserver(measure);
    observer.observe(doc.body);
  }
  // Images that finish later change the size too; a load event reaches the document in capture.
  doc.addEventListener('load', measure, true);

  return () => {
    observer?.disconnect();
    doc.removeEventListener('click', stopLinks, true);
    doc.removeEventListener('auxclick', stopLinks, true);
    doc.removeEventListener('submit', stopSubmit, true);
    doc.removeEventListener('dragstart', stopLinkDrag, true);
    doc.removeEventListener('keydown', forwardKey);
    doc.removeEventListener('mousedown', forwardPress);
    doc.removeEventListener('load', measure, true);
  };
}
