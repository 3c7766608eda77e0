// Plain text and previews as markup: escaped, line breaks kept, web addresses linked.
import type { RenderProfile } from './record';

export function escapeText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** An escaped address made safe for a double-quoted attribute. */
const attribute = (escaped: string) => escaped.replace(/"/g, '&quot;');

const URL_RUN = /https?:\/\/[^\s<]+/g;

function linkify(escaped: string, profile: RenderProfile): string {
  return escaped.replace(URL_RUN, (url) =>
    profile === 'viewer'
      ? `<a href="${attribute(url)}" target="_blank" rel="noopener">${url}</a>`
      : `<a href="${attribute(url)}" target="_blank" rel="noopener noreferrer" class="text-primary hover:underline">${url}</a>`,
  );
}

/** A text body as markup for the given view. */
export function textToHtml(text: string, profile: RenderProfile): string {
  const escaped = escapeText(text);
  const broken = profile === 'viewer' ? escaped.replace(/\r\n|\r|\n/g, '<br>').replace(/\t/g, '&nbsp;&nbsp;&nbsp;&nbsp;') : escaped.replace(/\n/g, '<br>');
  return linkify(broken, profile);
}

/** A preview as markup: escaped, line breaks kept, nothing linked. */
export function previewToHtml(preview: string, profile: RenderProfile): string {
  const escaped = escapeText(preview);
  return profile === 'viewer' ? escaped.replace(/\r\n|\r|\n/g, '<br>') : escaped.replace(/\n/g, '<br>');
}
