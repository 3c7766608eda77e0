import { describe, expect, it } from 'vitest';
import type { Mailbox } from '@mail-dashboard/lib/local-http-mail-map';
import { editMessage, findMailbox, followDecision, followingEnabled, messageToOpen, targetFolder, type AiFollowEvent } from './ai-follow-logic';

function box(id: string, name: string, extra: Partial<Mailbox> = {}): Mailbox {
  return {
    id,
    name,
    sortOrder: 0,
    totalEmails: 0,
    unreadEmails: 0,
    totalThreads: 0,
    unreadThreads: 0,
    isSubscribed: true,
    myRights: {
      mayReadItems: true,
      mayAddItems: true,
      mayRemoveItems: true,
      maySetSeen: true,
      maySetKeywords: true,
      mayCreateChild: true,
      mayRename: true,
      mayDelete: true,
      maySubmit: true,
    },
    ...extra,
  };
}

describe('edit message', () => {
  it.each<[AiFollowEvent, string]>([
    [{ action: 'archive', count: 2 }, 'AI가 메일 2통을 보관함으로 옮겼습니다'],
    [{ action: 'spam', ids: ['a', 'b', 'c'] }, 'AI가 메일 3통을 스팸함으로 옮겼습니다'],
    [{ action: 'move', count: 0, ids: ['a', 'b'] }, 'AI가 다른 폴더로 옮겼습니다'],
    [{ action: 'delete', count: 1 }, 'AI가 삭제했습니다'],
    [{ action: 'draft', ids: ['d1'] }, 'AI가 초안을 저장했습니다'],
    [{ action: 'copy' }, 'AI가 다른 폴더에 복사했습니다'],
    [{ action: 'send' }, 'AI가 메일을 보냈습니다'],
    [{ action: 'forward' }, 'AI가 메일을 전달했습니다'],
    [{ action: 'update_status', count: 4 }, 'AI가 메일 4통을 읽음·별표 상태를 바꿨습니다'],
    [{ action: 'cleanup', count: 9 }, 'AI가 메일 9통을 광고 메일을 보관함으로 정리했습니다'],
    [{ action: 'rename', count: 2 }, 'AI가 메일 2통을 메일을 변경했습니다'],
    [{ action: 'toString' }, 'AI가 메일을 변경했습니다'],
    [{}, 'AI가 메일을 변경했습니다'],
  ])('%j → %s', (event, text) => {
    expect(editMessage(event)).toBe(text);
  });
});

describe('target folder and message to open', () => {
  it.each<[AiFollowEvent, string]>([
    [{ action: 'draft' }, 'Drafts'],
    [{ action: 'draft', dest: ' 임시보관함 ', folder: 'INBOX' }, '임시보관함'],
    [{ action: 'archive', dest: '[Gmail]/All Mail', folder: 'INBOX' }, '[Gmail]/All Mail'],
    [{ action: 'archive', folder: ' Receipts ' }, 'Receipts'],
    [{ action: 'delete' }, 'INBOX'],
  ])('%j → %s', (event, folder) => {
    expect(targetFolder(event)).toBe(folder);
  });

  it.each<[AiFollowEvent, string | undefined]>([
    [{ action: 'draft', ids: ['d1'] }, 'd1'],
    [{ action: 'draft', ids: [''] }, undefined],
    [{ action: 'draft', ids: ['d1', 'd2'] }, undefined],
    [{ action: 'send', ids: ['m1'] }, undefined],
  ])('message to open for %j is %s', (event, id) => {
    expect(messageToOpen(event)).toBe(id);
  });
});

describe('mailbox lookup', () => {
  const mailboxes = [
    box('a@x.com::INBOX', '받은편지함', { originalId: 'INBOX', accountName: 'a@x.com' }),
    box('b@y.com::INBOX', '받은편지함', { originalId: 'INBOX', accountName: 'b@y.com' }),
    box('b@y.com::[Gmail]/All Mail', '전체보관함', { originalId: '[Gmail]/All Mail', accountName: 'b@y.com' }),
    box('b@y.com::Work/Projects', 'Projects', { originalId: 'Work/Projects', accountName: 'b@y.com' }),
    box('Shared', 'Team'),
  ];

  it.each<[string | undefined, string, string | null]>([
    ['b@y.com', 'inbox', 'b@y.com::INBOX'],
    [undefined, 'INBOX', 'a@x.com::INBOX'],
    ['b@y.com', '[gmail]/all mail', 'b@y.com::[Gmail]/All Mail'],
    ['b@y.com', 'Archive/2026/projects', 'b@y.com::Work/Projects'],
    ['a@x.com', 'Projects', null],
    ['a@x.com', 'team', 'Shared'],
    ['b@y.com', 'Nowhere', null],
  ])('account %s, folder %s → %s', (account, folder, id) => {
    expect(findMailbox(mailboxes, account, folder)?.id ?? null).toBe(id);
  });
});

describe('followDecision', () => {
  const mailboxes = [box('INBOX', 'Inbox'), box('Archive', 'Archive'), box('Drafts', 'Drafts')];

  it.each<[string, AiFollowEvent, { readingMessage: boolean; enabled: boolean }, unknown]>([
    ['off', { action: 'archive', dest: 'Archive' }, { readingMessage: false, enabled: false }, { kind: 'none' }],
    ['open', { action: 'archive', count: 2, dest: 'Archive' }, { readingMessage: false, enabled: true }, { kind: 'open', mailboxId: 'Archive', message: 'AI가 메일 2통을 보관함으로 옮겼습니다' }],
    ['reading', { action: 'archive', count: 2, dest: 'Archive' }, { readingMessage: true, enabled: true }, { kind: 'notify', mailboxId: 'Archive', message: 'AI가 메일 2통을 보관함으로 옮겼습니다' }],
    ['unknown folder', { action: 'move', dest: 'Elsewhere' }, { readingMessage: false, enabled: true }, { kind: 'notify', mailboxId: null, message: 'AI가 다른 폴더로 옮겼습니다' }],
    ['single draft', { action: 'draft', ids: ['d7'] }, { readingMessage: false, enabled: true }, { kind: 'open', mailboxId: 'Drafts', message: 'AI가 초안을 저장했습니다', messageId: 'd7' }],
  ])('%s', (_name, event, options, expected) => {
    expect(followDecision(event, mailboxes, options)).toEqual(expected);
  });
});

describe('following enabled', () => {
  const storage = (value: string | null) => ({ getItem: () => value });
  it.each<[string, Pick<Storage, 'getItem'> | null, boolean]>([
    ['missing', storage(null), true],
    ['off', storage('off'), false],
    ['other', storage('OFF'), true],
    ['no storage', null, true],
    [
      'unreadable',
      {
        getItem: () => {
          throw new Error('denied');
        },
      },
      true,
    ],
  ])('%s', (_name, store, enabled) => {
    expect(followingEnabled(store)).toBe(enabled);
  });
});
