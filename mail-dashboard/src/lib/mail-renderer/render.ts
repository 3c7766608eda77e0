// One entry point for every view that shows a message body.
import { chooseBody, type BodyChoice } from './body';
import type { RenderProfile, ViewedEmail } from './record';
import { sanitizeMailHtml } from './sanitize';
import { previewToHtml, textToHtml } from './text';

export interface RenderedBody {
  kind: BodyChoice['kind'];
  /** Markup for the mail frame: the sanitised HTML, the linked text, or the escaped preview. */
  markup: string;
  /** Remote content was found and blocked. */
  blocked: boolean;
}

/** Chooses, sanitises and (when `block`) strips the remote content of a message's body. */
export function renderMailBody(email: ViewedEmail | null | undefined, profile: RenderProfile, block: boolean): RenderedBody {
  const choice = chooseBody(email, profile);
  switch (choice.kind) {
    case 'html': {
      const { html, blocked } = sanitizeMailHtml(choice.value, profile, block);
      return { kind: 'html', markup: html, blocked };
    }
    case 'text':
      return { kind: 'text', markup: textToHtml(choice.value, profile), blocked: false };
    case 'preview':
      return { kind: 'preview', markup: previewToHtml(choice.value, profile), blocked: false };
    default:
      return { kind: 'none', markup: '', blocked: false };
  }
}
