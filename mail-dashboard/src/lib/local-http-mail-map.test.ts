import { describe, expect, it } from 'vitest';
import { folderRole, listResult, mapFolder, mapIdentity, mapMessage, pageIndex } from './local-http-mail-map';

describe('mapMessage', () => {
  it.each([
    ['one sender object', { id: 1, from: { name: 'Kim', email: 'kim@x.kr' } }, 'from', [{ name: 'Kim', email: 'kim@x.kr' }]],
    ['empty sender list', { id: 1, from: [] }, 'from', []],
    ['senders without address dropped', { id: 1, from: [{ name: 'n' }, { address: 'a@b' }] }, 'from', [{ email: 'a@b' }]],
    ['missing to', { id: 1 }, 'to', []],
    ['thread id from message id', { id: 7, message_id: '<m@x>' }, 'threadId', '<m@x>'],
    ['thread id falls back to id', { id: 7 }, 'threadId', '7'],
    ['a blank message id falls back to id', { id: 8, message_id: '  ' }, 'threadId', '8'],
    ['text body', { id: 1, text: 'hello' }, 'bodyValues', { text: { value: 'hello' } }],
    ['html wins over text', { id: 1, html: '<b>x</b>', text: 't' }, 'bodyValues', { html: { value: '<b>x</b>' } }],
    ['no body', { id: 1, text: '' }, 'bodyValues', undefined],
    ['keywords kept', { id: 1, keywords: { $seen: true } }, 'keywords', { $seen: true }],
    ['mailbox of the request', { id: 1 }, 'mailboxIds', { Archive: true }],
    ['has_attachment flag', { id: 1, has_attachment: 1 }, 'hasAttachment', true],
    ['unsubscribe header', { id: 1, list_unsubscribe: '<mailto:u@x>' }, 'headers', { 'list-unsubscribe': '<mailto:u@x>' }],
  ])('%s', (_name, raw, field, expected) => {
    const email = mapMessage(raw, 'Archive') as unknown as Record<string, unknown>;
    expect(email[field]).toEqual(expected);
  });

  it('collapses a long multi-line preview to one line of 160 characters', () => {
    const preview = mapMessage({ id: 1, preview: `${'a'.repeat(100)}\n\n  ${'b'.repeat(99)}` }, 'INBOX').preview;
    expect(preview).toHaveLength(160);
    expect(preview).not.toMatch(/\n/);
    expect(preview.slice(100, 102)).toBe(' b');
  });

  it('maps attachments with fallbacks and counts skipped positions', () => {
    const email = mapMessage({ id: 1, attachments: [{}, 'junk', { filename: 'a.pdf', size: 9, content_type: 'application/pdf' }] }, 'INBOX');
    expect(email.attachments).toEqual([
      { partId: 'attachment-1', blobId: 'attachment-1', size: 0, name: 'attachment-1', type: 'application/octet-stream', disposition: 'attachment' },
      { partId: 'a.pdf', blobId: 'a.pdf', size: 9, name: 'a.pdf', type: 'application/pdf', disposition: 'attachment' },
    ]);
    expect(email.hasAttachment).toBe(true);
  });

  it('leaves fields absent rather than undefined', () => {
    const email = mapMessage({ id: 1 }, 'INBOX');
    for (const key of ['messageId', 'attachments', 'listUnsubscribe', 'headers', 'bodyValues']) {
      expect(Object.prototype.hasOwnProperty.call(email, key)).toBe(false);
    }
  });
});

describe('folder role table', () => {
  it.each([
    ['INBOX', '받은편지함', 'inbox', 0],
    ['Inbox Archive', 'Inbox Archive', undefined, 20],
    ['받은메일함', '받은편지함', 'inbox', 0],
    ['[Gmail]/Starred', '별표', 'flagged', 1],
    ['[Gmail]/Important', '중요', 'important', 2],
    ['매우 중요', '중요', 'important', 2],
    ['[Gmail]/Sent Mail', '보낸편지함', 'sent', 3],
    ['Drafts', '임시보관함', 'drafts', 4],
    ['[Google Mail]/All Mail', '전체보관함', 'archive', 5],
    ['Junk', '스팸함', 'junk', 6],
    ['스팸함', '스팸함', 'junk', 6],
    ['Trash', '휴지통', 'trash', 7],
    ['Bin', '휴지통', 'trash', 7],
    ['[Gmail]/Bin', '휴지통', 'trash', 7],
    ['Recycle Bin', '휴지통', 'trash', 7],
    ['Sent Items', '보낸편지함', 'sent', 3],
    ['Junk E-mail', '스팸함', 'junk', 6],
    ['Spam', '스팸함', 'junk', 6],
    // Latin patterns count only as whole words of the name.
    ['Cabinet', 'Cabinet', undefined, 20],
    ['Robin', 'Robin', undefined, 20],
    ['Combined', 'Combined', undefined, 20],
    ['Presentations', 'Presentations', undefined, 20],
    ['Consent', 'Consent', undefined, 20],
    ['[Gmail]/Absent', 'Absent', undefined, 20],
    ['[Gmail]/Projects', 'Projects', undefined, 20],
  ])('%s', (folder, name, role, rank) => {
    expect(folderRole(folder)).toEqual(role ? { name, role, rank } : { name, rank });
  });

  it('orders a Gmail folder list and drops the [Gmail] parent', () => {
    const folders = [{ name: 'INBOX' }, { name: '[Gmail]' }, { name: '[Gmail]/Sent Mail' }, { name: 'Receipts', total: '4', unread: 'x' }];
    const boxes = folders.map((f, i) => mapFolder(f, i, 'me@gmail.com'));
    expect(boxes[1]).toBeUndefined();
    expect(boxes.map((b) => b && [b.name, b.sortOrder])).toEqual([['받은편지함', 0], undefined, ['보낸편지함', 32], ['Receipts', 203]]);
    expect(boxes[3]).toMatchObject({ id: 'Receipts', originalId: 'Receipts', accountId: 'me@gmail.com', totalEmails: 4, unreadEmails: 0 });
    expect(boxes[3]).not.toHaveProperty('role');
    expect(mapFolder({ name: ' [google mail] ' }, 0, 'a')).toBeUndefined();
  });
});

describe('identities, lists and pages', () => {
  it('maps identities with optional fields only when typed', () => {
    expect(mapIdentity({ email: 'a@b', provider: 'imap', synced: 'yes' })).toEqual({ id: 'a@b', email: 'a@b', name: 'a@b', mayDelete: true, provider: 'imap' });
    expect(mapIdentity({ id: 'x', name: 'X', synced: false, storage: 'local' })).toEqual({ id: 'x', email: 'x', name: 'X', mayDelete: true, synced: false, storage: 'local' });
  });

  it.each([
    ['array, full page', [{ id: 1 }, { id: 2 }], 2, true, 0],
    ['array, short page', [{ id: 1 }], 2, false, 0],
    ['object with hasMore and total', { messages: [{ id: 1 }], hasMore: true, total: 9 }, 5, true, 9],
    ['object with mistyped members', { messages: [{ id: 1 }], hasMore: 'yes', total: '9' }, 1, true, 0],
    ['not a list', { error: 'x' }, 5, false, 0],
  ])('listResult: %s', (_n, reply, limit, hasMore, total) => {
    const result = listResult(reply, 'INBOX', limit);
    expect([result.hasMore, result.total]).toEqual([hasMore, total]);
  });

  it.each([
    [50, 0, 0],
    [50, 120, 2],
    [50, -10, 0],
    [0, 3, 3],
  ])('pageIndex(%i, %i) = %i', (limit, offset, page) => {
    expect(pageIndex(limit, offset)).toBe(page);
  });
});
