// Request and reply rules of the daemon client, against a small scripted HTTP server.
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { LocalHttpMailBackend, SYNC_DECODE_FAILED } from './local-http-mail-backend';

interface Seen {
  method: string;
  url: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}

let server: http.Server;
let base = '';
const seen: Seen[] = [];
type Answer = { status: number; body: string; headers?: Record<string, string> };
let answer: Answer = { status: 200, body: '{}' };
// When set, answers by the request's session header instead of `answer`.
let byToken: ((token: string | undefined) => Answer) | null = null;

beforeAll(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body });
      const given = byToken ? byToken(req.headers['x-mail-gui-session'] as string | undefined) : answer;
      res.writeHead(given.status, given.headers ?? {});
      res.end(given.body);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((r) => server.close(() => r())));

beforeEach(() => {
  seen.length = 0;
  answer = { status: 200, body: '{}' };
  byToken = null;
});

afterEach(() => vi.restoreAllMocks());

describe('construction', () => {
  it.each([
    ['http://127.0.0.1:1234/', 'http://127.0.0.1:1234'],
    [undefined, 'http://127.0.0.1:9854'],
  ])('base %s → %s', (given, expected) => {
    expect(new LocalHttpMailBackend({ baseUrl: given }).baseUrl).toBe(expected);
  });

  it.each(['https://MAIL.PAVO.APP/api', 'http://127.0.0.1:1/WIDGET.HTML'])('refuses %s', (url) => {
    expect(() => new LocalHttpMailBackend({ baseUrl: url })).toThrow('LocalHttpMailBackend refuses cloud/widget URLs');
  });
});

describe('requests and replies', () => {
  it('sends the session header only when there is a token, and a JSON body only when given', async () => {
    await new LocalHttpMailBackend({ baseUrl: base }).request('GET', '/v1/x');
    await new LocalHttpMailBackend({ baseUrl: base, sessionToken: 'tok' }).request('POST', '/v1/y', { a: 1 });
    expect(seen[0].headers['x-mail-gui-session']).toBeUndefined();
    expect(seen[0].headers['content-type']).toBeUndefined();
    expect(seen[0].headers.accept).toBe('application/json');
    expect(seen[1].headers['x-mail-gui-session']).toBe('tok');
    expect(seen[1].headers['content-type']).toBe('application/json');
    expect(JSON.parse(seen[1].body)).toEqual({ a: 1 });
  });

  it.each([
    ['empty body', '', {}],
    ['plain text', 'gateway down', { message: 'gateway down' }],
    ['JSON', '[1,2]', [1, 2]],
  ])('reads a reply with %s', async (_name, body, json) => {
    answer = { status: 502, body };
    expect(await new LocalHttpMailBackend({ baseUrl: base }).request('GET', '/v1/z')).toEqual({ status: 502, json });
  });

  it('puts the account first in the query and encodes ids in paths', async () => {
    const c = new LocalHttpMailBackend({ baseUrl: base, accountEmail: 'a+b@x.kr' });
    answer = { status: 200, body: '[]' };
    await c.getEmails('a+b@x.kr::받은 편지', undefined, 50, 120);
    await c.deleteEmail('id/with space');
    expect(seen.map((s) => `${s.method} ${s.url}`)).toEqual([
      `GET /v1/messages?email=a%2Bb%40x.kr&folder=${encodeURIComponent('받은').replace(/%20/g, '+')}+${encodeURIComponent('편지')}&limit=50&page=2`,
      `DELETE /v1/messages/id%2Fwith%20space?email=a%2Bb%40x.kr&folder=${encodeURIComponent('받은')}+${encodeURIComponent('편지')}`,
    ]);
  });

  it('reads the sync header on account listings with a query, not on legacy listings, and survives bad encoding', async () => {
    const c = new LocalHttpMailBackend({ baseUrl: base });
    const events: unknown[] = [];
    const on = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener('pavo-mail:account-sync', on);
    try {
      answer = { status: 200, body: '[]', headers: { 'X-Mail-Sync-Message': '%E0%A4%A' } };
      await c.request('GET', '/v1/accounts?x=1');
      expect(c.accountSyncMessage).toBe(SYNC_DECODE_FAILED);
      answer = { status: 200, body: '{}', headers: { 'X-Mail-Sync-Message': 'ignored' } };
      await c.request('GET', '/v1/accounts/legacy');
      expect(c.accountSyncMessage).toBe(SYNC_DECODE_FAILED);
    } finally {
      window.removeEventListener('pavo-mail:account-sync', on);
    }
    expect(events).toEqual([{ message: SYNC_DECODE_FAILED, warning: true }]);
  });

  it.each([
    ['an account with a blank address', '[{"email":"  "}]', 200, 'Mail account lookup returned an invalid account list'],
    ['not a list', '{"accounts":[]}', 200, 'Mail account lookup returned an invalid account list'],
    ['a server error', '{}', 500, 'Mail account lookup failed (HTTP 500)'],
  ])('refuses an account list with %s', async (_name, body, status, message) => {
    answer = { status, body };
    await expect(new LocalHttpMailBackend({ baseUrl: base }).listAccounts()).rejects.toThrow(message);
  });

  const operations: [string, (c: LocalHttpMailBackend) => Promise<unknown>][] = [
    ['mark-read', (c) => c.markAsRead('7', true, { folder: 'INBOX' })],
    ['move', (c) => c.moveEmail('7', 'Archive', { folder: 'INBOX' })],
    ['list', (c) => c.getEmails('INBOX', 'me@x.kr')],
  ];
  const refusals: [number, string, string][] = [
    [302, '', 'HTTP 302'],
    [401, '{"error":"missing or wrong X-Mail-Gui-Session"}', 'missing or wrong X-Mail-Gui-Session'],
    [404, '{"error":"no message 7 in INBOX"}', 'no message 7 in INBOX'],
    [500, '', 'HTTP 500'],
    [500, 'database is locked', 'database is locked'],
  ];
  it.each(operations.flatMap(([name, run]) => refusals.map(([status, body, message]) => [name, status, body, message, run] as const)))(
    '%s answered %d %j rejects with %j',
    async (_name, status, body, message, run) => {
      answer = { status, body };
      const c = new LocalHttpMailBackend({ baseUrl: base, accountEmail: 'me@x.kr' });
      await expect(run(c)).rejects.toThrow(new Error(message));
    },
  );

  it.each(operations)('%s answered 204 without a body succeeds', async (_name, run) => {
    answer = { status: 204, body: '' };
    await expect(run(new LocalHttpMailBackend({ baseUrl: base, accountEmail: 'me@x.kr' }))).resolves.not.toThrow();
  });

  it('fails a send that asks for a confirmation even with status 200', async () => {
    answer = { status: 200, body: '{"result":{"status":"confirmation_required"}}' };
    await expect(new LocalHttpMailBackend({ baseUrl: base }).sendEmail(['a@b.kr'], 's', 'b')).rejects.toThrow('GUI send must not return confirmation_required');
  });

  it.each([
    ['no options', {}],
    ['another account named by the caller', { accountId: 'other@x.kr', identityId: 'other@x.kr:1' }],
  ])('saves a draft in the current account: %s', async (_name, options) => {
    answer = { status: 200, body: '{"id":"d1"}' };
    const c = new LocalHttpMailBackend({ baseUrl: base, accountEmail: 'me@x.kr' });
    expect(await c.createDraft(['a@b.kr', 'c@d.kr'], 'Plan', 'v1', options)).toBe('d1');
    expect(`${seen[0].method} ${seen[0].url}`).toBe('POST /v1/messages/draft');
    expect(JSON.parse(seen[0].body)).toEqual({ email: 'me@x.kr', to: 'a@b.kr,c@d.kr', cc: '', bcc: '', subject: 'Plan', body: 'v1' });
  });

  it('posts an attachment request to the blob id when no message was opened', async () => {
    answer = { status: 200, body: '{"path":"/tmp/x"}' };
    await new LocalHttpMailBackend({ baseUrl: base }).downloadBlob('report.pdf');
    expect(seen[0].url).toBe('/v1/messages/report.pdf/attachment');
    expect(JSON.parse(seen[0].body)).toEqual({ email: '', folder: 'INBOX', filename: 'report.pdf', save_to: 'downloads' });
  });

  it('an attachment that cannot be asked for (no daemon listening) is reported to the download notice in words', async () => {
    const closed = http.createServer();
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((r) => closed.close(() => r()));
    const reports: unknown[] = [];
    const listen = (e: Event) => reports.push((e as CustomEvent).detail);
    window.addEventListener('pavo-mail:attachment', listen);
    try {
      await expect(new LocalHttpMailBackend({ baseUrl: `http://127.0.0.1:${port}` }).downloadBlob('b1', 'report.pdf')).rejects.toThrow();
    } finally {
      window.removeEventListener('pavo-mail:attachment', listen);
    }
    expect(reports).toEqual([{ ok: false, filename: 'report.pdf', error: '메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.' }]);
  });

  it('reports only a changed newest inbox message, and an empty inbox forgets the last one', async () => {
    const c = new LocalHttpMailBackend({ baseUrl: base, accountEmail: 'me@x.kr' });
    const changes: unknown[] = [];
    c.onStateChange((change) => changes.push(change));
    for (const body of ['[{"id":"1"}]', '[{"id":"1"}]', '[{"id":"2"}]', '[]', '[{"id":"3"}]']) {
      answer = { status: 200, body };
      await c.pollInbox();
    }
    expect(seen[0].url).toBe('/v1/messages?email=me%40x.kr&folder=INBOX&limit=1&page=0');
    expect(changes).toEqual([{ '@type': 'StateChange', changed: { 'me@x.kr': { Email: '2' } } }]);
  });
});

describe('the inbox poll tells whether the daemon answered', () => {
  it.each([
    ['an answer', { status: 200, body: '[]' }, [true]],
    ['a refusal', { status: 500, body: '{}' }, [false]],
  ])('after %s', async (_name, reply, reached) => {
    answer = reply;
    const c = new LocalHttpMailBackend({ baseUrl: base });
    const seenResults: boolean[] = [];
    c.onPollResult((r) => seenResults.push(r));
    await c.pollInbox();
    expect(seenResults).toEqual(reached);
  });

  it('after a daemon that is not there', async () => {
    const c = new LocalHttpMailBackend({ baseUrl: 'http://127.0.0.1:1' });
    const seenResults: boolean[] = [];
    c.onPollResult((r) => seenResults.push(r));
    await c.pollInbox();
    expect(seenResults).toEqual([false]);
  });
});

describe('a refused GUI session (daemon restarted with a fresh token)', () => {
  const refused: Answer = { status: 401, body: '{"error":"missing or wrong X-Mail-Gui-Session"}' };
  const listing: Answer = { status: 200, body: '{"messages":[{"id":"m1","subject":"hi"}],"total":1}' };
  const daemonWith = (current: string) => (token: string | undefined) => (token === current ? listing : refused);

  it('asks the shell for the current token once and sends the request once more with it', async () => {
    byToken = daemonWith('fresh');
    const asked: string[] = [];
    const c = new LocalHttpMailBackend({ baseUrl: base, sessionToken: 'stale', renewSession: async () => (asked.push('gui_session'), 'fresh') });
    const list = await c.getEmails('INBOX');
    expect(list.emails.map((e) => e.id)).toEqual(['m1']);
    expect(asked).toEqual(['gui_session']);
    expect(seen.map((s) => s.headers['x-mail-gui-session'])).toEqual(['stale', 'fresh']);
    expect(c.sessionToken).toBe('fresh');
    // Later requests use the renewed token straight away.
    await c.getEmails('INBOX');
    expect(seen.map((s) => s.headers['x-mail-gui-session'])).toEqual(['stale', 'fresh', 'fresh']);
    expect(asked).toHaveLength(1);
  });

  it('requests refused together share one renewal', async () => {
    byToken = daemonWith('fresh');
    let asks = 0;
    const c = new LocalHttpMailBackend({ baseUrl: base, sessionToken: 'stale', renewSession: async () => (asks++, 'fresh') });
    await Promise.all([c.getEmails('INBOX'), c.getEmails('Sent'), c.markAsRead('m1', true)]);
    expect(asks).toBe(1);
  });

  const shellDown = new Error('PAVO Mail desktop connection is not initialized');
  it.each([
    ['a token the daemon refuses again', async () => 'still-wrong', []],
    ['a shell that cannot give one', async () => Promise.reject(shellDown), [['Failed to renew the GUI session:', shellDown]]],
  ])('after %s the failure is worded, with one retry at most', async (_name, renewSession, logged) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    byToken = daemonWith('fresh');
    const c = new LocalHttpMailBackend({ baseUrl: base, sessionToken: 'stale', renewSession });
    await expect(c.getEmails('INBOX')).rejects.toThrow('missing or wrong X-Mail-Gui-Session');
    expect(seen.length).toBeLessThanOrEqual(2);
    expect(errors.mock.calls).toEqual(logged);
  });

  it('a send refused twice fails as the session failure, not as sent', async () => {
    byToken = daemonWith('fresh');
    const c = new LocalHttpMailBackend({ baseUrl: base, sessionToken: 'stale', renewSession: async () => 'other' });
    await expect(c.sendEmail(['a@b.kr'], 's', 'b')).rejects.toThrow('gui-session 401');
    expect(seen.filter((s) => s.url === '/v1/messages/send')).toHaveLength(2);
  });

  it('without a way to renew, a 401 is answered as it came', async () => {
    answer = refused;
    expect((await new LocalHttpMailBackend({ baseUrl: base, sessionToken: 'stale' }).request('GET', '/v1/x')).status).toBe(401);
    expect(seen).toHaveLength(1);
  });
});
