import { afterEach, describe, expect, it, vi } from 'vitest';
import { mailboxRecord } from '../testing/records';
import { buildMailboxTree, formatBytes, formatRelativeTime, mergeClassNames, type MailboxNode } from './utils';

describe('formatBytes', () => {
  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [999_999, '976.56 KB'],
    [1_048_576, '1 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [1024 ** 4 * 2.25, '2.25 TB'],
    [1024 ** 5 * 3, '3072 TB'],
    [0.5, '0.5 Bytes'],
  ])('%d → %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatRelativeTime', () => {
  const now = new Date('2026-06-15T12:00:00Z');
  it.each([
    ['future', '2026-06-15T12:30:00Z', '방금'],
    ['30 seconds', '2026-06-15T11:59:30Z', '방금'],
    ['5 minutes', '2026-06-15T11:55:00Z', '5분 전'],
    ['59 minutes', '2026-06-15T11:01:00Z', '59분 전'],
    ['3 hours', '2026-06-15T09:00:00Z', '3시간 전'],
    ['6 days', '2026-06-09T12:00:00Z', '6일 전'],
    ['same year', '2026-03-02T12:00:00Z', '3월 2일'],
    ['earlier year', '2024-12-25T12:00:00Z', '2024년 12월 25일'],
  ])('%s', (_name, date, text) => {
    expect(formatRelativeTime(date, now)).toBe(text);
  });

  it('names the year only for another year', () => {
    expect(formatRelativeTime('2024-12-25T12:00:00Z', now)).toContain('2024');
    expect(formatRelativeTime('2026-03-02T12:00:00Z', now)).not.toContain('2026');
  });
});

describe('mergeClassNames', () => {
  it('joins truthy values and lets the later conflicting utility win', () => {
    expect(mergeClassNames('px-2 text-sm', false, ['font-bold', null], { hidden: false, 'px-4': true })).toBe('text-sm font-bold px-4');
  });
});

const box = mailboxRecord;

const shape = (nodes: MailboxNode[]): unknown[] => nodes.map((n) => (n.children.length ? [n.name, n.depth, shape(n.children)] : [n.name, n.depth]));

describe('buildMailboxTree', () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  const twoAccounts = [
    box('a::INBOX', 'Inbox', { role: 'inbox', accountId: 'me@naver.com', accountName: 'me@naver.com', unreadEmails: 2, totalEmails: 5 }),
    box('b::INBOX', 'Inbox', { role: 'inbox', accountId: 'me@gmail.com', accountName: 'me@gmail.com', unreadEmails: 1, totalEmails: 3 }),
    box('b::Trash', 'Trash', { role: 'trash', accountId: 'me@gmail.com', accountName: 'me@gmail.com', totalEmails: 4 }),
    box('c::INBOX', 'Inbox', { role: 'inbox', accountId: 'me@kakao.com', accountName: 'me@kakao.com' }),
  ];

  it.each([
    ['no stored order: provider ranks', null, ['me@gmail.com', 'me@kakao.com', 'me@naver.com'], [0, 1, 2]],
    ['stored order listing only one account', JSON.stringify(['me@naver.com']), ['me@naver.com', 'me@gmail.com', 'me@kakao.com'], [0, 100, 101]],
    ['unreadable stored order', '{oops', ['me@gmail.com', 'me@kakao.com', 'me@naver.com'], [0, 1, 2]],
  ])('orders account roots: %s', (_name, stored, names, orders) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    if (stored !== null) localStorage.setItem('sidebarAccountOrder', stored);
    const tree = buildMailboxTree(twoAccounts);
    expect(tree.map((n) => n.name)).toEqual(names);
    expect(tree.map((n) => n.sortOrder)).toEqual(orders);
  });

  it.each(['{oops', '{"me@gmail.com":0}', '"me@gmail.com"'])('logs a stored account order that is not a list: %s', (stored) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem('sidebarAccountOrder', stored);
    expect(buildMailboxTree(twoAccounts).map((n) => n.sortOrder)).toEqual([0, 1, 2]);
    expect(logged).toHaveBeenCalledWith('Failed to parse sidebarAccountOrder', expect.any(Error));
  });

  it('makes account roots with summed counts and read-only rights', () => {
    const gmail = buildMailboxTree(twoAccounts)[0];
    expect(gmail).toMatchObject({ id: 'account-root-me@gmail.com', depth: 0, accountId: 'me@gmail.com', isShared: false, totalEmails: 7, unreadEmails: 1 });
    expect(gmail.myRights).toMatchObject({ mayReadItems: true, mayAddItems: false, mayDelete: false });
    expect(shape(gmail.children)).toEqual([['Inbox', 1], ['Trash', 1]]);
  });

  it('ranks a provider name by case-sensitive text', () => {
    const tree = buildMailboxTree([
      box('x', 'Inbox', { role: 'inbox', accountId: 'x', accountName: 'Gmail work' }),
      box('y', 'Inbox', { role: 'inbox', accountId: 'y', accountName: 'naver' }),
    ]);
    expect(tree.map((n) => [n.name, n.sortOrder])).toEqual([['naver', 2], ['Gmail work', 10]]);
  });

  it.each([
    ['role-less near-duplicate of a role folder is dropped', [box('1', 'Sent', { role: 'sent' }), box('2', 'Sent Items'), box('3', 'Projects')], [['Sent', 0], ['Projects', 0]]],
    ['four-digit years newest first, others by sortOrder', [box('1', '2023', { sortOrder: 5 }), box('2', 'Projects', { sortOrder: 1 }), box('3', '2024', { sortOrder: 9 })], [['Projects', 0], ['2024', 0], ['2023', 0]]],
    ['an archive-year folder next to the archive role is dropped', [box('1', 'Archive', { role: 'archive' }), box('2', 'Archive 2022')], [['Archive', 0]]],
    ['empty names are dropped', [box('1', 'Inbox', { role: 'inbox' }), box('2', '')], [['Inbox', 0]]],
    ['provider parent removed, its children lifted', [box('g', '[Gmail]'), box('s', 'Starred', { role: 'flagged', parentId: 'g' }), box('i', 'INBOX', { role: 'inbox' })], [['INBOX', 0], ['Starred', 0]]],
    [
      'child listed before its parent, grandparent linked',
      [box('c', 'Child', { parentId: 'p' }), box('p', 'Parent', { parentId: 'g', sortOrder: 2 }), box('g', 'Grand', { sortOrder: 1 })],
      [['Grand', 0, [['Parent', 1, [['Child', 2]]]]]],
    ],
    [
      'shared mailboxes under a shared root after own ones',
      [box('s1', 'Team', { isShared: true, accountId: 'boss' }), box('i', 'INBOX', { role: 'inbox' })],
      [['INBOX', 0], ['Shared Folders', 0, [['boss', 1, [['Team', 2]]]]]],
    ],
  ])('%s', (_name, mailboxes, expected) => {
    expect(shape(buildMailboxTree(mailboxes))).toEqual(expected);
  });
});
