import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Identity } from '../../lib/local-http-mail-map';
import { chooseIdentity, forwardBlock, prefillFor, quoteBlock, type AnsweredEmail, type ComposerMode } from './composer-logic';
import { commitAddress, pasteAddresses, suggestionsFrom } from './recipient-logic';

function answered(over: Partial<AnsweredEmail> = {}): AnsweredEmail {
  return {
    id: 'm1',
    threadId: 't1',
    mailboxIds: { INBOX: true },
    keywords: {},
    size: 0,
    receivedAt: '2026-03-02T09:05:00Z',
    from: [{ name: 'Ann Lee', email: 'A@x.com' }],
    to: [{ name: 'Bo', email: 'b@x.com' }, { email: 'c@x.com' }],
    cc: [{ email: 'c@x.com' }, { email: 'd@x.com' }],
    subject: 'Hello',
    preview: '',
    hasAttachment: false,
    bodyValues: { text: { value: 'line one\n\nline three' } },
    ...over,
  };
}

const id = (n: string, email: string, name = ''): Identity => ({ id: n, email, name, mayDelete: false });

describe('identity choice', () => {
  const ids = [id('i1', 'first@x.com'), id('i2', 'me@x.com'), id('i3', 'C@X.com')];
  it.each<[string, Identity[], string, ComposerMode, AnsweredEmail | null, string, string]>([
    ['no identities keeps the choice', [], '', 'reply', answered(), 'me@x.com', ''],
    ['a valid choice stays', ids, 'i1', 'reply', answered(), 'me@x.com', 'i1'],
    ['reply: addressed identity, case-insensitive', ids, '', 'reply', answered(), 'me@x.com', 'i3'],
    ['forward: addressed identity through Cc', ids, '', 'forward', answered({ to: [], cc: [{ email: 'c@x.com' }] }), '', 'i3'],
    ['compose: the signed-in address', ids, '', 'compose', answered(), 'me@x.com', 'i2'],
    ['reply, nobody addressed: the signed-in address', ids, '', 'reply', answered({ to: [], cc: [] }), 'me@x.com', 'i2'],
    ['signed-in address compared exactly', ids, '', 'compose', null, 'ME@x.com', 'i1'],
    ['a vanished choice is replaced', ids, 'gone', 'compose', null, '', 'i1'],
  ])('%s', (_name, identities, chosen, mode, email, me, expected) => {
    expect(chooseIdentity(identities, chosen, mode, email, me)).toBe(expected);
  });
});

describe('prefill', () => {
  const date = 'DATE';
  it.each<[string, ComposerMode, Partial<AnsweredEmail>, string, { to: string[]; cc: string[]; subject: string; showCcBcc: boolean }]>([
    ['reply', 'reply', {}, 'b@x.com', { to: ['A@x.com'], cc: [], subject: 'Re: Hello', showCcBcc: false }],
    ['reply keeps Re:', 'reply', { subject: 'Re: Hello' }, '', { to: ['A@x.com'], cc: [], subject: 'Re: Hello', showCcBcc: false }],
    ['reply to RE:', 'reply', { subject: 'RE: Hello' }, '', { to: ['A@x.com'], cc: [], subject: 'Re: RE: Hello', showCcBcc: false }],
    ['reply without subject or sender', 'reply', { subject: '', from: [] }, '', { to: [], cc: [], subject: 'Re: ', showCcBcc: false }],
    ['reply all leaves the own address out', 'replyAll', {}, 'b@x.com', { to: ['A@x.com', 'c@x.com'], cc: ['d@x.com'], subject: 'Re: Hello', showCcBcc: true }],
    ['reply all, no Cc left', 'replyAll', { cc: [{ email: 'b@x.com' }] }, 'b@x.com', { to: ['A@x.com', 'c@x.com'], cc: [], subject: 'Re: Hello', showCcBcc: false }],
    ['forward', 'forward', { subject: 'Fwd: Hi' }, '', { to: [], cc: [], subject: 'Fwd: Fwd: Hi', showCcBcc: false }],
  ])('%s', (_name, mode, over, me, expected) => {
    const p = prefillFor(mode, answered(over), me, date);
    expect({ to: p?.to, cc: p?.cc, subject: p?.subject, showCcBcc: p?.showCcBcc }).toEqual(expected);
  });

  it('compose and a missing message prefill nothing', () => {
    expect(prefillFor('compose', answered(), '')).toBeNull();
    expect(prefillFor('reply', null, '')).toBeNull();
  });
});

describe('quote and forward blocks', () => {
  const date = new Date('2026-03-02T09:05:00Z').toLocaleString();

  it('quotes every line, with the locale date and the sender name', () => {
    expect(quoteBlock(answered())).toBe(`\n\n---\nOn ${date}, Ann Lee wrote:\n\n> line one\n> \n> line three`);
    expect(prefillFor('reply', answered(), '')?.body).toBe(quoteBlock(answered()));
  });

  it('an empty text gives a single "> " line; sentAt wins; the address stands in for a missing name', () => {
    const email = answered({ bodyValues: undefined, sentAt: '2026-01-01T00:00:00Z', from: [{ email: 'a@x.com' }] });
    expect(quoteBlock(email)).toBe(`\n\n---\nOn ${new Date('2026-01-01T00:00:00Z').toLocaleString()}, a@x.com wrote:\n\n> `);
    expect(quoteBlock(answered({ from: [] }), 'D')).toBe('\n\n---\nOn D, Unknown wrote:\n\n> line one\n> \n> line three');
    // HTML without a word to read quotes nothing either.
    expect(quoteBlock(answered({ bodyValues: { html: { value: '<img src="http://127.0.0.1:9/x.png"><script>x()</script>' } } }), 'D')).toBe('\n\n---\nOn D, Ann Lee wrote:\n\n> ');
  });

  it('prefers the text part named by textBody over the daemon text', () => {
    const email = answered({ textBody: [{ partId: '1' }], bodyValues: { text: { value: 'daemon' }, 1: { value: 'part one' } } as AnsweredEmail['bodyValues'] });
    expect(quoteBlock(email, 'D')).toBe('\n\n---\nOn D, Ann Lee wrote:\n\n> part one');
    expect(quoteBlock(answered({ textBody: [{ partId: '9' }] }), 'D')).toBe('\n\n---\nOn D, Ann Lee wrote:\n\n> ');
  });

  it('forward block with and without text', () => {
    expect(forwardBlock(answered(), 'D')).toBe(
      '\n\n---------- Forwarded message ---------\nFrom: Ann Lee\nDate: D\nSubject: Hello\nTo: Bo, c@x.com\n\nline one\n\nline three',
    );
    expect(forwardBlock(answered({ bodyValues: undefined, subject: '' }), 'D')).toBe(
      '\n\n---------- Forwarded message ---------\nFrom: Ann Lee\nDate: D\nSubject: (no subject)\nTo: Bo, c@x.com\n\n',
    );
  });
});

describe('answering a message that came as HTML alone', () => {
  // Hostile on purpose: a remote image with handlers and scripts that would set a flag.
  const HTML =
    '<html><head><title>Note</title><style>p { color: red }</style><script>window.answeredProbe = "head"</script></head><body>' +
    '<p>Hello  Ann,</p>\n<p>The plan:<br>see <a href="http://127.0.0.1:9/plan">the list</a></p>\n<ul>\n  <li>one</li>\n  <li>two</li>\n</ul>' +
    '<img src="http://127.0.0.1:9/x.png" onerror="window.answeredProbe = \'error\'" onload="window.answeredProbe = \'load\'">' +
    '<script>window.answeredProbe = "body"</script></body></html>';
  const htmlOnly = answered({ bodyValues: { html: { value: HTML } } });
  const probe = () => (window as unknown as { answeredProbe?: string }).answeredProbe;
  afterEach(() => vi.restoreAllMocks());

  it.each<[ComposerMode, string]>([
    ['reply', '\n\n---\nOn D, Ann Lee wrote:\n\n> Hello Ann,\n> \n> The plan:\n> see the list\n> \n> one\n> two'],
    ['forward', '\n\n---------- Forwarded message ---------\nFrom: Ann Lee\nDate: D\nSubject: Hello\nTo: Bo, c@x.com\n\nHello Ann,\n\nThe plan:\nsee the list\n\none\ntwo'],
  ])('%s takes its words line by line, and nothing of it loads or runs', async (mode, body) => {
    const fetched = vi.spyOn(globalThis, 'fetch');
    const resources = performance.getEntriesByType('resource').length;
    const added: Node[] = [];
    const watch = new MutationObserver((records) => records.forEach((r) => added.push(...r.addedNodes)));
    watch.observe(document, { childList: true, subtree: true });

    expect(prefillFor(mode, htmlOnly, '', 'D')?.body).toBe(body);

    // Any error or load event of an image would have fired by the next task.
    await new Promise((resolve) => setTimeout(resolve, 0));
    added.push(...watch.takeRecords().flatMap((r) => [...r.addedNodes]));
    watch.disconnect();
    expect(probe()).toBeUndefined();
    expect(fetched).not.toHaveBeenCalled();
    expect(added).toEqual([]);
    expect(performance.getEntriesByType('resource').length).toBe(resources);
  });
});

describe('recipient parsing', () => {
  it.each<[string, string[], string, string[]]>([
    ['lower-cases and trims', [], '  Kim@X.com ', ['kim@x.com']],
    ['adds nothing twice', ['kim@x.com'], 'KIM@x.com', ['kim@x.com']],
    ['ignores text without @', ['a@x.com'], 'word', ['a@x.com']],
    ['ignores blanks', [], '   ', []],
  ])('commit: %s', (_name, list, typed, expected) => {
    expect(commitAddress(list, typed)).toEqual(expected);
  });

  it.each<[string, string[], string, string[]]>([
    ['two addresses and a word', [], 'a@x.com;b@y.com, word', ['a@x.com', 'b@y.com']],
    ['runs of separators and repeats', ['a@x.com'], ' A@x.com ;; c@z.com\n\tc@z.com,', ['a@x.com', 'c@z.com']],
  ])('paste: %s', (_name, list, text, expected) => {
    expect(pasteAddresses(list, text)).toEqual(expected);
  });

  it('takes suggestions only from a structured list', () => {
    expect(suggestionsFrom({ _meta: { structuredContent: [{ name: 'Kim', email: 'k@x.com' }, { name: 'no address' }] } })).toEqual([{ name: 'Kim', email: 'k@x.com' }]);
    expect(suggestionsFrom({ _meta: { structuredContent: {} } })).toBeNull();
    expect(suggestionsFrom(null)).toBeNull();
  });
});
