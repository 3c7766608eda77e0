import { describe, expect, it } from 'vitest';
import { attachmentKind, deliveryTime, isImageAttachment, savedFileName, shownFileName, sourceText, unsubscribeTarget } from './mail-reading';
import type { ViewedEmail } from './mail-renderer/record';
import { emailRecord } from '../testing/records';

const full: ViewedEmail = {
  ...emailRecord('e1'),
  threadId: 't1',
  messageId: '<m1@x.test>',
  from: [{ name: 'Alice Park', email: 'alice@x.test' }],
  to: [{ email: 'bob@x.test' }, { name: 'Carol', email: 'carol@x.test' }],
  cc: [],
  replyTo: [{ name: '', email: 'reply@x.test' }],
  subject: 'Plans',
  sentAt: '2026-03-01T10:00:00Z',
  receivedAt: '2026-03-01T10:02:00Z',
  inReplyTo: ['<m0@x.test>'],
  references: ['<a@x.test>', '<m0@x.test>'],
  headers: { 'list-unsubscribe': '<https://x.test/u>', received: ['from a by b', 'from b by c'] },
  size: 1536,
  hasAttachment: true,
  keywords: { $seen: true, $flagged: false, $important: true },
  attachments: [
    { name: 'plan.pdf', type: 'application/pdf', size: 2048, blobId: 'plan.pdf' },
    { name: '', type: 'image/png', size: 0, blobId: 'b2', cid: 'logo@x' },
  ],
  bodyValues: { t: { value: 'Hello Bob' }, h: { value: '<p>Hello Bob</p>' } },
  textBody: [{ partId: 't' }],
  htmlBody: [{ partId: 'h' }],
};

const HEAD = [
  '=== EMAIL HEADERS ===',
  '',
  'Message-ID: <m1@x.test>',
  'From: Alice Park <alice@x.test>',
  'To: bob@x.test, Carol <carol@x.test>',
  'Cc: ',
  'Reply-To: reply@x.test',
  'Subject: Plans',
  'Date: Sun, 01 Mar 2026 10:00:00 GMT',
  'Received-At: Sun, 01 Mar 2026 10:02:00 GMT',
  'In-Reply-To: <m0@x.test>',
  'References: <a@x.test>, <m0@x.test>',
  '',
  '--- Additional Headers ---',
  'list-unsubscribe: <https://x.test/u>',
  'received: from a by b',
  '    from b by c',
  '',
  '=== EMAIL METADATA ===',
  '',
  'Email ID: e1',
  'Thread ID: t1',
  'Size: 1.5 KB',
  'Has Attachment: Yes',
  'Keywords: $seen, $important',
  '',
  '=== ATTACHMENTS ===',
  '',
  '[1] plan.pdf',
  '    Type: application/pdf',
  '    Size: 2 KB',
  '    Blob ID: plan.pdf',
  '',
  '[2] Unnamed',
  '    Type: image/png',
  '    Size: 0 Bytes',
  '    Blob ID: b2',
  '    Content-ID: logo@x',
  '',
  '',
  '=== EMAIL BODY ===',
  '',
  '',
].join('\n');

describe('sourceText', () => {
  it('writes a full record byte for byte', () => {
    expect(sourceText(full)).toBe(`${HEAD}--- Plain Text Version ---\n\nHello Bob\n\n--- HTML Version ---\n\n<p>Hello Bob</p>\n\n`);
  });

  const bodyOf = (extra: Partial<ViewedEmail>) => sourceText({ ...emailRecord('e2'), ...extra }).split('=== EMAIL BODY ===\n\n')[1];

  it.each<[string, Partial<ViewedEmail>, string]>([
    ['only the HTML version', { bodyValues: { h: { value: '<b>x</b>' } }, htmlBody: [{ partId: 'h' }] }, '--- HTML Version ---\n\n<b>x</b>\n\n'],
    ['a blank text part is left out', { bodyValues: { t: { value: '  ' }, h: { value: '<b>x</b>' } }, textBody: [{ partId: 't' }], htmlBody: [{ partId: 'h' }] }, '--- HTML Version ---\n\n<b>x</b>\n\n'],
    ['body parts by position, blank ones skipped', { bodyValues: { html: { value: ' ' }, text: { value: 'Plain words' } } }, '--- Body Parts ---\n\nPart 2 (text):\nPlain words\n\n'],
    ['the preview only', { preview: 'Short' }, '--- Preview Only ---\n\nShort\n'],
    ['nothing at all', {}, '(No body content available)\n'],
  ])('body: %s', (_name, extra, body) => {
    expect(bodyOf(extra)).toBe(body);
  });

  it('leaves out absent fields and writes an unreadable date as the browser does', () => {
    const text = sourceText({ ...emailRecord('e3'), subject: '', receivedAt: 'not a date' });
    expect(text.startsWith('=== EMAIL HEADERS ===\n\nFrom: \nTo: \nReceived-At: Invalid Date\n\n=== EMAIL METADATA ===\n\nEmail ID: e3\nThread ID: e3\nSize: 0 Bytes\nHas Attachment: No\n\n=== EMAIL BODY ===')).toBe(true);
  });
});

describe('deliveryTime', () => {
  const sent = '2026-03-01T00:00:00Z';
  const after = (ms: number) => new Date(Date.parse(sent) + ms).toISOString();
  it.each([
    [60_000, null],
    [90_000, '1 minute'],
    [150_000, '2 minutes'],
    [3_660_000, '1 hour 1 minute'],
    [7_320_000, '2 hours 2 minutes'],
    [3_600_000, '1 hour 0 minutes'],
    [90_000_000, '1 day 1 hour'],
    [2 * 86_400_000, '2 days 0 hours'],
  ])('%d ms → %s', (ms, text) => {
    expect(deliveryTime(sent, after(ms))).toBe(text);
    expect(deliveryTime(after(ms), sent)).toBe(text);
  });

  it('needs both times', () => {
    expect(deliveryTime(undefined, sent)).toBeNull();
  });
});

describe('unsubscribeTarget', () => {
  it.each([
    ['<mailto:u@x.test>, <https://x.test/unsub?a=1>', 'https://x.test/unsub?a=1'],
    ['<HTTP://X.test/u>', 'HTTP://X.test/u'],
    ['https://x.test/plain and more', 'https://x.test/plain'],
    ['<mailto:u@x.test>', undefined],
    [undefined, undefined],
  ])('%s → %s', (header, target) => {
    expect(unsubscribeTarget(header)).toBe(target);
  });
});

describe('attachmentKind', () => {
  it.each<[string, string, string, string]>([
    ['a.bin', 'image/jpeg', 'image', 'image'],
    ['logo.svg', 'application/octet-stream', 'image', 'image'],
    ['clip.MOV', '', 'video', 'video'],
    ['x', 'video/webm', 'video', 'video'],
    ['song.flac', '', 'audio', 'audio'],
    ['x', 'application/pdf', 'document', 'document'],
    ['paper.PDF', '', 'document', 'document'],
    ['src.tar', '', 'archive', 'archive'],
    ['b.gz', '', 'archive', 'archive'],
    ['report.docx', '', 'document', 'file'],
    ['sheet.xlsx', '', 'document', 'file'],
    ['notes.txt', 'text/plain', 'file', 'file'],
  ])('%s (%s): viewer %s, card %s', (name, type, viewer, card) => {
    expect(attachmentKind({ name, type }, 'viewer')).toBe(viewer);
    expect(attachmentKind({ name, type }, 'card')).toBe(card);
  });

  it('lists an .svg without an image type among the buttons', () => {
    expect(isImageAttachment({ name: 'logo.svg', type: 'application/octet-stream' })).toBe(false);
    expect(isImageAttachment({ name: 'photo.JPG', type: '' })).toBe(true);
  });
});

describe('direction controls in attachment names', () => {
  it.each<[string, string, string, string]>([
    ['invoice\u202Efdp.sh', 'invoice[U+202E]fdp.sh', 'invoicefdp.sh', 'file'],
    ['\u2067photo\u2069.exe', '[U+2067]photo[U+2069].exe', 'photo.exe', 'file'],
    ['a\u200Eb\u200Fc\u061Cd\u202Ae\u202Bf\u202Cg\u202Dh\u2066i\u2068.pdf', 'a[U+200E]b[U+200F]c[U+061C]d[U+202A]e[U+202B]f[U+202C]g[U+202D]h[U+2066]i[U+2068].pdf', 'abcdefghi.pdf', 'document'],
    ['보고서 2분기.pdf', '보고서 2분기.pdf', '보고서 2분기.pdf', 'document'],
  ])('%j is shown as %j and saved as %j', (name, shown, saved, kind) => {
    expect(shownFileName(name)).toBe(shown);
    expect(savedFileName(name)).toBe(saved);
    // A hidden ending decides the icon, not the type the mail claims.
    expect(attachmentKind({ name, type: 'application/pdf' })).toBe(kind);
  });

  it('writes the controls out in the source view', () => {
    const text = sourceText({ ...emailRecord('m1'), attachments: [{ name: 'invoice\u202Efdp.sh', type: 'application/pdf', size: 1, blobId: 'b' }] } as ViewedEmail);
    expect(text).toContain('[1] invoice[U+202E]fdp.sh\n');
  });
});

