// @vitest-environment node
// Searching a mailbox: the quick pass over each message's piece set finds exactly what reading
// every field would.
import { describe, expect, it } from 'vitest';

import { matches, prepareSearch, searchQuery } from './mail/mailbox.mjs';

const MESSAGES = [
  { id: '1', subject: 'Build #4322 passed', text: 'All checks passed for build #4322.', from: { name: 'CI', address: 'ci@builds.example.com' }, to: [{ name: 'Me', address: 'me@example.com' }] },
  { id: '2', subject: '[알림] 서버 응답 지연 #17', text: '서버 응답 시간이 기준을 넘었습니다.', from: { name: '모니터링', address: 'alert@monitor.pavo.kr' } },
  { id: '3', subject: 'Newsletter', html: '<DIV style="color:#1A73E8">Three Stories We Liked</DIV>', from: { address: 'news@example.org' }, to: [] },
  { id: '4', subject: '', text: '', from: { name: 'Ünïcödé Sender', address: 'u@example.com' } },
  { id: '5', subject: 'ab', to: [{ address: 'x@y.z' }] },
];

// What the search is: some field holds the query, ignoring case.
const reference = (m, query) =>
  [m.subject, m.text, m.html, m.from?.name, m.from?.address, ...(m.to ?? []).flatMap((t) => [t.name, t.address])].some(
    (f) => typeof f === 'string' && f.toLowerCase().includes(query.toLowerCase()),
  );

const QUERIES = ['build #4322', 'BUILD #4322 PASSED', 'build #4323', '#43', '응답 지연', '응답지연', 'three stories', 'div style', '1a73e8', 'ünïcödé', 'ÜNÏCÖDÉ', 'example', 'me@example.com', 'ab', 'a', 'zz', 'passed for', 'q'];

describe('search', () => {
  it('finds exactly the messages whose fields hold the query, before and after the sets are made', async () => {
    const expected = QUERIES.map((q) => MESSAGES.filter((m) => reference(m, q)).map((m) => m.id));
    const found = () => QUERIES.map((q) => MESSAGES.filter((m) => matches(m, searchQuery(q))).map((m) => m.id));
    expect(found()).toEqual(expected);
    await prepareSearch(MESSAGES);
    expect(found()).toEqual(expected);
    expect(QUERIES.map((q) => MESSAGES.filter((m) => matches(m, q)).map((m) => m.id))).toEqual(expected);
  });

  it('holds for a long body, whose set is at its largest', async () => {
    const body = Array.from({ length: 4000 }, (_, i) => `<td>Pipeline Report ${i}</td>`).join('');
    const m = { id: '9', subject: 'big', html: body };
    await prepareSearch([m]);
    for (const q of ['pipeline report 3999', 'report 4000', 'PIPELINE REPORT 12<', '</td><td>']) expect(matches(m, searchQuery(q))).toBe(reference(m, q));
  });
});
