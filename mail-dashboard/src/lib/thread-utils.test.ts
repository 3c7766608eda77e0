import { describe, expect, it } from 'vitest';
import type { Email } from './local-http-mail-map';
import { emailRecord } from '../testing/records';
import { getColorTag, getParticipantNames, getThreadColorTag, groupIntoThreads, sortThreadsByLatest } from './thread-utils';

const mail = (id: string, threadId: string, receivedAt: string, from: [string | undefined, string] | null, extra: Partial<Email> = {}): Email =>
  emailRecord(id, { threadId, receivedAt, from: from ? [{ ...(from[0] ? { name: from[0] } : {}), email: from[1] }] : [], ...extra });

describe('groupIntoThreads', () => {
  it.each([
    ['empty list', [], []],
    ['one message', [mail('1', 't', '2026-01-01T00:00:00Z', ['A', 'a@x'])], [['t', ['1'], 1]]],
    [
      'groups in order of first appearance, newest first inside',
      [
        mail('1', 't1', '2026-01-01T00:00:00Z', ['A', 'a@x']),
        mail('2', 't2', '2026-01-05T00:00:00Z', ['B', 'b@x']),
        mail('3', 't1', '2026-01-03T00:00:00Z', ['C', 'c@x']),
      ],
      [
        ['t1', ['3', '1'], 2],
        ['t2', ['2'], 1],
      ],
    ],
    [
      'unreadable dates sink to the end of a thread',
      [mail('1', 't', 'garbage', null), mail('2', 't', '2026-01-01T00:00:00Z', null)],
      [['t', ['2', '1'], 2]],
    ],
  ])('%s', (_name, emails, expected) => {
    expect(groupIntoThreads(emails).map((t) => [t.threadId, t.emails.map((e) => e.id), t.emailCount])).toEqual(expected);
  });

  it('derives the flags and the participants of a thread', () => {
    const [thread] = groupIntoThreads([
      mail('1', 't', '2026-01-01T00:00:00Z', ['Alice', 'alice@x'], { keywords: { $seen: true } }),
      mail('2', 't', '2026-01-02T00:00:00Z', [undefined, 'bob@x'], { keywords: { $seen: true, $flagged: true } }),
      mail('3', 't', '2026-01-03T00:00:00Z', ['Alice again', 'ALICE@x'], { keywords: {}, hasAttachment: true }),
    ]);
    expect(thread.latestEmail.id).toBe('3');
    expect(thread.participantNames).toEqual(['Alice again', 'bob']);
    expect([thread.hasUnread, thread.hasStarred, thread.hasAttachment]).toEqual([true, true, true]);
  });

  it('sorts threads by their latest message, newest first', () => {
    const threads = groupIntoThreads([mail('1', 'a', '2026-01-01T00:00:00Z', null), mail('2', 'b', '2026-02-01T00:00:00Z', null)]);
    expect(sortThreadsByLatest(threads).map((t) => t.threadId)).toEqual(['b', 'a']);
  });

  it('stops collecting participant names at the limit', () => {
    const list = ['a', 'b', 'c'].map((n, i) => mail(String(i), 't', '2026-01-01T00:00:00Z', [n, `${n}@x`]));
    expect(getParticipantNames(list, 2)).toEqual(['a', 'b']);
  });
});

describe('colour tags', () => {
  it.each([
    [undefined, null],
    [{ $seen: true }, null],
    [{ '$color:red': false, '$color:blue': true }, 'blue'],
  ])('%j → %s', (keywords, tag) => {
    expect(getColorTag(keywords)).toBe(tag);
  });

  it('takes the first tagged message of a thread', () => {
    const list = [mail('1', 't', '', null), mail('2', 't', '', null, { keywords: { '$color:green': true } })];
    expect(getThreadColorTag(list)).toBe('green');
  });
});
