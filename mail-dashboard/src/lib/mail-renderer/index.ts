export { chooseBody, htmlToPlainText, htmlToQuoteText, isRichHtml, type BodyChoice } from './body';
export { buildFrameDocument, framePolicy } from './frame-document';
export { MailFrame, type MailFrameProps } from './mail-frame';
export type { ExternalContentPolicy, PartRef, RenderProfile, ViewedAttachment, ViewedEmail } from './record';
export { isRemoteAddress } from './remote';
export { renderMailBody, type RenderedBody } from './render';
export { sanitizeMailHtml } from './sanitize';
export { escapeText, previewToHtml, textToHtml } from './text';
