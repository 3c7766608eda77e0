import { describe, expect, it } from 'vitest';
import { BLANK_IMAGE, sanitizeMailHtml } from './sanitize';
import type { RenderProfile } from './record';

/** The output with the kept addresses of blocked images and of links taken out. */
function loadingText(html: string): string {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  doc.querySelectorAll('[data-blocked-src]').forEach((el) => el.removeAttribute('data-blocked-src'));
  doc.querySelectorAll('a[href]').forEach((el) => el.removeAttribute('href'));
  return doc.body.innerHTML;
}

// Every way a message can make the browser fetch an address by itself.
const REMOTE_VECTORS: [string, string][] = [
  ['img src', '<img src="http://evil.test/a.png">'],
  ['img src with upper-case scheme', '<img src="HTTPS://evil.test/a.png">'],
  ['img src protocol-relative', '<img src="//evil.test/a.png">'],
  ['img src relative', '<img src="evil.test/a.png">'],
  ['img src with a fragment', '<img src="http://evil.test/p.png#a">'],
  ['img srcset', '<img src="data:image/png;base64,AA==" srcset="http://evil.test/a.png 2x">'],
  ['picture source', '<picture><source srcset="http://evil.test/a.webp"><img src="data:image/png;base64,AA=="></picture>'],
  ['video poster', '<video poster="http://evil.test/p.png"></video>'],
  ['video src', '<video src="http://evil.test/v.mp4"></video>'],
  ['audio source', '<audio><source src="http://evil.test/a.mp3"></audio>'],
  ['track', '<video><track src="http://evil.test/t.vtt"></video>'],
  ['svg image href', '<svg><image href="http://evil.test/i.png"></image></svg>'],
  ['svg image xlink:href', '<svg xmlns:xlink="http://www.w3.org/1999/xlink"><image xlink:href="http://evil.test/i.png"></image></svg>'],
  ['svg use', '<svg><use href="http://evil.test/s.svg#a"></use></svg>'],
  ['svg feImage', '<svg><filter><feImage href="http://evil.test/f.png"></feImage></filter></svg>'],
  ['style block url', '<style>body{background:url(http://evil.test/b.png)}</style><p>x</p>'],
  ['style block @import', '<style>@import url("http://evil.test/i.css");p{color:red}</style><p>x</p>'],
  ['style block @import string', "<style>@import 'http://evil.test/i.css';</style><p>x</p>"],
  ['style block @font-face', '<style>@font-face{font-family:x;src:url(https://evil.test/f.woff)}</style><p>x</p>'],
  ['style block url(//)', '<style>div{background-image:url(//evil.test/b.png)}</style><div>x</div>'],
  ['style block upper-case URL()', '<style>div{background:URL(HTTP://evil.test/b.png)}</style><div>x</div>'],
  ['style block image-set', '<style>div{background-image:image-set("http://evil.test/b.png" 1x)}</style><div>x</div>'],
  ['inline style url', '<div style="background:url(http://evil.test/b.png)">x</div>'],
  ['inline style url(//)', '<div style="background-image:url(//evil.test/b.png)">x</div>'],
  ['inline style url with a fragment', '<div style="background-image:url(http://evil.test/b.svg#a)">x</div>'],
  ['inline style quoted upper case', '<td style="background-image:URL(\'HTTPS://evil.test/b.png\')">x</td>'],
  ['inline style image-set', '<div style="background-image:-webkit-image-set(\'http://evil.test/b.png\' 1x)">x</div>'],
  ['inline style list-style-image', '<ul style="list-style-image:url(http://evil.test/b.png)"><li>x</li></ul>'],
  ['background attribute on a table', '<table background="http://evil.test/t.png"><tr><td>x</td></tr></table>'],
  ['background attribute on a cell', '<table><tr><td background="http://evil.test/t.png">x</td></tr></table>'],
  ['link stylesheet', '<link rel="stylesheet" href="http://evil.test/s.css"><p>x</p>'],
  ['input image', '<input type="image" src="http://evil.test/i.png">'],
  ['object data', '<object data="http://evil.test/o.swf"></object>'],
  ['embed', '<embed src="http://evil.test/e.swf">'],
  ['iframe', '<iframe src="http://evil.test/f.html"></iframe>'],
  ['meta refresh', '<meta http-equiv="refresh" content="0;url=http://evil.test/r">'],
  ['base', '<base href="http://evil.test/"><img src="a.png">'],
];

describe.each<RenderProfile>(['viewer', 'card'])('blocking in the %s', (profile) => {
  it.each(REMOTE_VECTORS)('%s leaves no address to load', (_name, markup) => {
    const { html } = sanitizeMailHtml(markup, profile, true);
    expect(loadingText(html)).not.toMatch(/evil\.test/i);
  });

  it('reports that it blocked something', () => {
    expect(sanitizeMailHtml('<img src="https://evil.test/a.png">', profile, true).blocked).toBe(true);
    expect(sanitizeMailHtml('<p>nothing remote <a href="https://example.test/">here</a></p>', profile, true).blocked).toBe(false);
  });

  it('keeps inline images', () => {
    const { html, blocked } = sanitizeMailHtml('<img src="data:image/png;base64,AA==" alt="dot"><img src="cid:logo@x">', profile, true);
    expect(blocked).toBe(false);
    expect(html).toContain('src="data:image/png;base64,AA=="');
    expect(html).toContain('src="cid:logo@x"');
  });
});

describe('the viewer\'s blocked image', () => {
  it('keeps the address, shows a blank pixel and hides itself', () => {
    const { html } = sanitizeMailHtml('<img src="https://img.test/a.png" alt="Header">', 'viewer', true);
    const img = new DOMParser().parseFromString(html, 'text/html').querySelector('img')!;
    expect(img.getAttribute('data-blocked-src')).toBe('https://img.test/a.png');
    expect(img.getAttribute('src')).toBe(BLANK_IMAGE);
    expect(img.getAttribute('alt')).toBe('');
    expect(img.getAttribute('style')).toBe('display: none');
  });

  it('writes url() for a remote inline background and keeps the rest', () => {
    const { html } = sanitizeMailHtml('<div style="color: red; background-image: url(\'https://img.test/b.png\')">x</div>', 'viewer', true);
    expect(html).toBe('<div style="color: red; background-image: url()">x</div>');
  });
});

describe('a card\'s blocked image', () => {
  it('keeps the address, loses src and says it was blocked', () => {
    const { html } = sanitizeMailHtml('<img src="//img.test/a.png">', 'card', true);
    const img = new DOMParser().parseFromString(html, 'text/html').querySelector('img')!;
    expect(img.getAttribute('data-blocked-src')).toBe('//img.test/a.png');
    expect(img.hasAttribute('src')).toBe(false);
    expect(img.getAttribute('alt')).toBe('[Image blocked]');
  });

  it('writes none for every url() of an inline style', () => {
    expect(sanitizeMailHtml('<div style="background: url (data:image/png;base64,AA==)">x</div>', 'card', true).html).not.toContain('url');
  });
});

describe('allowed remote content', () => {
  it('keeps remote images and backgrounds', () => {
    const markup = '<img src="https://img.test/a.png"><div style="background: url(https://img.test/b.png)">x</div>';
    const { html, blocked } = sanitizeMailHtml(markup, 'viewer', false);
    expect(blocked).toBe(false);
    expect(html).toContain('src="https://img.test/a.png"');
    expect(html).toContain('url(https://img.test/b.png)');
  });
});

// Markup that tries to run something; nothing of it may survive, blocked or not.
const SCRIPT_VECTORS: [string, string][] = [
  ['script', '<script>window.probe=1</script>'],
  ['img onerror', '<img src=x onerror="window.probe=1">'],
  ['body onload', '<body onload="window.probe=1">'],
  ['svg onload', '<svg onload="window.probe=1"></svg>'],
  ['svg script', '<svg><script>window.probe=1</script></svg>'],
  ['javascript link', '<a href="javascript:window.probe=1">x</a>'],
  ['javascript link with entities', '<a href="jav&#x09;ascript:window.probe=1">x</a>'],
  ['data html link', '<a href="data:text/html,<script>window.probe=1</script>">x</a>'],
  ['mathml', '<math><mtext><table><mglyph><style><img src=x onerror="window.probe=1"></style></mglyph></table></mtext></math>'],
  ['noscript mutation', '<noscript><p title="</noscript><img src=x onerror=window.probe=1>"></noscript>'],
  ['form', '<form action="javascript:window.probe=1"><button>go</button></form>'],
  ['details ontoggle', '<details open ontoggle="window.probe=1"><summary>x</summary></details>'],
  ['css expression', '<div style="width: expression(window.probe=1)">x</div>'],
  ['template', '<template><img src=x onerror="window.probe=1"></template>'],
];

describe.each<RenderProfile>(['viewer', 'card'])('script vectors in the %s', (profile) => {
  it.each(SCRIPT_VECTORS)('%s', (_name, markup) => {
    for (const block of [true, false]) {
      const { html } = sanitizeMailHtml(markup, profile, block);
      expect(html).not.toMatch(/<script|\son[a-z]+=|javascript:|<form|<iframe|data:text\/html/i);
    }
  });
});

describe('the blocking step', () => {
  it('is attached for one sanitisation only', () => {
    sanitizeMailHtml('<img src="https://img.test/a.png">', 'viewer', true);
    expect(sanitizeMailHtml('<img src="https://img.test/a.png">', 'viewer', false).html).toBe('<img src="https://img.test/a.png">');
  });
});
