import { describe, expect, it } from 'vitest';
import { previewToHtml, textToHtml } from './text';

describe('textToHtml', () => {
  it.each([
    ['escapes markup', 'a <b> & c', 'a &lt;b&gt; &amp; c'],
    ['turns every kind of line break into <br>', 'a\r\nb\rc\nd', 'a<br>b<br>c<br>d'],
    ['turns a tab into four spaces', 'a\tb', 'a&nbsp;&nbsp;&nbsp;&nbsp;b'],
    ['links web addresses', 'see https://x.test/a?b=1 now', 'see <a href="https://x.test/a?b=1" target="_blank" rel="noopener">https://x.test/a?b=1</a> now'],
  ])('viewer: %s', (_name, text, html) => {
    expect(textToHtml(text, 'viewer')).toBe(html);
  });

  it.each([
    ['keeps carriage returns and tabs', 'a\r\nb\tc', 'a\r<br>b\tc'],
    ['links with its own class', 'http://x.test', '<a href="http://x.test" target="_blank" rel="noopener noreferrer" class="text-primary hover:underline">http://x.test</a>'],
  ])('card: %s', (_name, text, html) => {
    expect(textToHtml(text, 'card')).toBe(html);
  });

  it.each(['viewer', 'card'] as const)('a quote in an address cannot leave the link (%s)', (profile) => {
    const html = textToHtml('go https://x.test/"onmouseover="window.probe=1"x now', profile);
    const link = new DOMParser().parseFromString(html, 'text/html').querySelector('a')!;
    expect(link.getAttributeNames().sort()).toEqual(profile === 'viewer' ? ['href', 'rel', 'target'] : ['class', 'href', 'rel', 'target']);
    expect(link.getAttribute('href')).toBe('https://x.test/"onmouseover="window.probe=1"x');
  });
});

describe('previewToHtml', () => {
  it('escapes markup and keeps line breaks, linking nothing', () => {
    expect(previewToHtml('<b>hi</b>\nhttps://x.test', 'viewer')).toBe('&lt;b&gt;hi&lt;/b&gt;<br>https://x.test');
  });
});
