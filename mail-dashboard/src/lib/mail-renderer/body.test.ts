import { describe, expect, it } from 'vitest';
import { chooseBody, htmlToPlainText, htmlToQuoteText, isRichHtml } from './body';
import { renderMailBody } from './render';
import type { ViewedEmail } from './record';
import { emailRecord } from '../../testing/records';

const mail = (extra: Partial<ViewedEmail>): ViewedEmail => ({ ...emailRecord('m1'), ...extra });
const RICH = '<table><tr><td>Hi</td></tr></table>';
const PLAIN = '<div>Hello there</div>';

describe('chooseBody in the viewer', () => {
  it.each<[string, Partial<ViewedEmail>, ReturnType<typeof chooseBody>]>([
    ['the htmlBody part', { bodyValues: { p1: { value: RICH }, '1': { value: '<b>one</b>' } }, htmlBody: [{ partId: 'p1' }] }, { kind: 'html', value: RICH }],
    ['the key "1" before "html"', { bodyValues: { html: { value: '<b>h</b>' }, '1': { value: '<b>one</b>' } } }, { kind: 'html', value: '<b>one</b>' }],
    ['the key "html"', { bodyValues: { html: { value: RICH } } }, { kind: 'html', value: RICH }],
    ['the first value that looks like markup', { bodyValues: { a: { value: 'no markup' }, b: { value: '<p>x</p><p>y</p><p>z</p>' } } }, { kind: 'html', value: '<p>x</p><p>y</p><p>z</p>' }],
    ['a line break makes it rich', { bodyValues: { html: { value: 'a<br>b' } } }, { kind: 'html', value: 'a<br>b' }],
    ['a non-rich candidate gives way to the text part', { bodyValues: { html: { value: PLAIN }, t: { value: 'the text' } }, textBody: [{ partId: 't' }] }, { kind: 'text', value: 'the text' }],
    ['an empty text part is still the text', { bodyValues: { t: { value: '' } }, textBody: [{ partId: 't' }], preview: 'p' }, { kind: 'text', value: '' }],
    ['the daemon\'s "text" value without a part reference', { bodyValues: { text: { value: 'Dear reader,\nthe whole letter.' } }, preview: 'Dear reader,' }, { kind: 'text', value: 'Dear reader,\nthe whole letter.' }],
    ['a non-rich HTML value without a text part, read as text', { bodyValues: { html: { value: '<div>Hello there</div><div>Bye</div>' } }, preview: 'Hello' }, { kind: 'text', value: 'Hello there\nBye' }],
    ['the preview', { preview: 'just a preview' }, { kind: 'preview', value: 'just a preview' }],
    ['nothing', {}, { kind: 'none' }],
  ])('%s', (_name, extra, expected) => {
    expect(chooseBody(mail(extra), 'viewer')).toEqual(expected);
  });

  it('gives nothing without a record', () => {
    expect(chooseBody(null, 'viewer')).toEqual({ kind: 'none' });
  });
});

describe('chooseBody in a conversation card', () => {
  it.each<[string, Partial<ViewedEmail>, ReturnType<typeof chooseBody>]>([
    ['only the htmlBody part, not the key "1"', { bodyValues: { '1': { value: RICH } }, preview: 'p' }, { kind: 'preview', value: 'p' }],
    ['the daemon\'s "html" value', { bodyValues: { html: { value: RICH } } }, { kind: 'html', value: RICH }],
    ['the daemon\'s "text" value', { bodyValues: { text: { value: 'plain' } } }, { kind: 'text', value: 'plain' }],
    ['nothing', {}, { kind: 'none' }],
  ])('%s', (_name, extra, expected) => {
    expect(chooseBody(mail(extra), 'card')).toEqual(expected);
  });
});

describe('isRichHtml', () => {
  it.each([
    [RICH, true],
    ['<img src="x">', true],
    ['<span style="color:red">x</span>', true],
    ['<span>x</span>', false],
    ['<p>a</p><p>b</p>', false],
    ['<p>a</p><p>b</p><p>c</p>', true],
    [PLAIN, false],
  ])('%s → %s', (markup, rich) => {
    expect(isRichHtml(markup)).toBe(rich);
  });

  it('parses without loading or running anything', () => {
    const before = performance.getEntriesByType('resource').length;
    (window as unknown as { probe?: number }).probe = 0;
    isRichHtml('<img src="http://127.0.0.1:9/x.png" onerror="window.probe=1"><script>window.probe=2</script>');
    expect((window as unknown as { probe?: number }).probe).toBe(0);
    expect(performance.getEntriesByType('resource').length).toBe(before);
  });
});

describe('htmlToPlainText', () => {
  it('keeps the words, one line per block, and drops scripts and styles', () => {
    expect(htmlToPlainText('<div>One  two</div><style>p{}</style><p>three<br>four</p><script>x()</script>')).toBe('One two\nthree\nfour');
  });

  it.each([
    ['<p>See <a href="https://example.com/a">the plan</a> now</p>', 'See the plan https://example.com/a now'],
    ['<p>Open <a href=" http://x.test/b?c=1 ">here</a></p>', 'Open here http://x.test/b?c=1'],
    ['<p><a href="https://x.test/">https://x.test/</a></p>', 'https://x.test/'],
    ['<p>A <a href="javascript:alert(1)">js</a> <a href="mailto:a@x.test">mail</a> <a href="/rel">rel</a> <a href="https://x.test/a b">spaced</a></p>', 'A js mail rel spaced'],
  ])('keeps the web address of a link in %s', (html, text) => {
    expect(htmlToPlainText(html)).toBe(text);
  });

  it('a plain HTML mail shown as text still links its web links', () => {
    const html = '<p>Confirm your address: <a href="https://example.com/confirm?t=1">confirm</a>.</p>';
    const email = { id: '1', bodyValues: { html: { value: html } } } as unknown as Parameters<typeof chooseBody>[0];
    const body = renderMailBody(email, 'viewer', true);
    expect(body.kind).toBe('text');
    const doc = new DOMParser().parseFromString(body.markup, 'text/html');
    expect([...doc.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://example.com/confirm?t=1']);
  });
});

describe('htmlToQuoteText', () => {
  it.each([
    ['paragraphs stand apart by one blank line', '<p>One</p><p>Two</p>', 'One\n\nTwo'],
    ['a block, a list item and a row are a line each', '<div>One</div><ul><li>two</li><li>three</li></ul><table><tr><td>four</td><td>five</td></tr><tr><th>six</th></tr></table><h2>seven</h2>', 'One\ntwo\nthree\nfour five\nsix\nseven'],
    ['a br ends a line; an empty block line is a blank line', '<div>One<br>two<br></div><div><br></div><div>three</div>', 'One\ntwo\n\nthree'],
    ['no more than one blank line in a row', 'One<br><br><br><br>two<p></p><p>&nbsp;</p><p>three</p>', 'One\n\ntwo\n\nthree'],
    ['source white space collapses; pre keeps its own', '<p>\n  Dear   Ann,\n  hello\tthere\n</p><pre>  a  b\n\n  c</pre>', 'Dear Ann, hello there\n\n  a  b\n\n  c'],
    ['a link is its words', '<p>See <a href="http://127.0.0.1:9/plan">the plan</a>.</p>', 'See the plan.'],
    [
      'what a reader never sees says nothing',
      '<head><title>T</title><style>p{}</style></head><body><script>s()</script><template>t</template><noscript>n</noscript><div hidden>h</div><span style="display: none">d</span><p>Shown</p></body>',
      'Shown',
    ],
    ['markup without words is empty', '<img src="http://127.0.0.1:9/x.png"><div> </div>', ''],
  ])('%s', (_name, html, text) => {
    expect(htmlToQuoteText(html)).toBe(text);
  });
});
