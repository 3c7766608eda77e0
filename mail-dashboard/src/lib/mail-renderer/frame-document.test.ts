import { describe, expect, it } from 'vitest';
import { buildFrameDocument, framePolicy } from './frame-document';

const input = { markup: '<p>Hello</p>', kind: 'html' as const, profile: 'viewer' as const, allowRemote: false, dark: false, tokens: { '--color-primary': '#3b82f6' }, contentCss: '.email-content p { margin: .75rem 0; }' };

describe('the mail frame document', () => {
  it('puts its own policy first in the head', () => {
    const doc = new DOMParser().parseFromString(buildFrameDocument(input), 'text/html');
    const first = doc.head.firstElementChild!;
    expect(first.getAttribute('http-equiv')).toBe('Content-Security-Policy');
    expect(first.getAttribute('content')).toBe(framePolicy(false));
  });

  it.each([
    [false, "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'"],
    [true, "default-src 'none'; img-src data: cid: http: https:; style-src 'unsafe-inline' http: https:; font-src data: http: https:; base-uri 'none'; form-action 'none'"],
  ])('allows no script and remote loads only when allowed (%s)', (allow, policy) => {
    expect(framePolicy(allow)).toBe(policy);
    expect(policy).not.toContain('script');
  });

  it('carries the mail-body rules, the tokens and the theme', () => {
    const doc = new DOMParser().parseFromString(buildFrameDocument({ ...input, dark: true }), 'text/html');
    expect(doc.documentElement.className).toBe('dark');
    const css = doc.querySelector('style')!.textContent!;
    expect(css).toContain('--color-primary: #3b82f6;');
    expect(css).toContain('.email-content p { margin: .75rem 0; }');
    expect(css).toContain('.gmail_chip');
    expect(doc.querySelector('.email-content')!.innerHTML).toBe('<p>Hello</p>');
  });

  it('shows text in the monospace text block', () => {
    const doc = new DOMParser().parseFromString(buildFrameDocument({ ...input, kind: 'text', markup: 'a<br>b' }), 'text/html');
    const block = doc.querySelector('.email-content-text')!;
    expect(block.getAttribute('style')).toContain('ui-monospace');
    expect(block.innerHTML).toBe('a<br>b');
  });
});
