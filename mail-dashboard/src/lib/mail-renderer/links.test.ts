import { afterEach, describe, expect, it, vi } from 'vitest';
import { attachMailFrame } from './frame-bridge';
import { handleMailLinkClick, openableAddress } from './links';
import type { RenderProfile, ViewedEmail } from './record';
import { renderMailBody } from './render';
import { emailRecord } from '../../testing/records';

type Press = 'left' | 'ctrl' | 'middle' | 'right';

const pressEvent = (press: Press): MouseEvent =>
  press === 'left' || press === 'ctrl'
    ? new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey: press === 'ctrl' })
    : new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: press === 'middle' ? 1 : 2 });

/** A message body as the view renders it, in a detached document the test can click in. */
function renderedLinks(href: string, profile: RenderProfile, kind: 'html' | 'text'): Document {
  const values: ViewedEmail['bodyValues'] =
    kind === 'html' ? { html: { value: `<table><tr><td><a href="${href}"><b>the link</b></a></td></tr></table>` } } : { text: { value: `see ${href} now` } };
  const email: ViewedEmail = { ...emailRecord('m1'), bodyValues: values };
  const body = renderMailBody(email, profile, true);
  expect(body.kind).toBe(kind);
  const doc = document.implementation.createHTMLDocument('mail');
  doc.body.innerHTML = body.markup;
  return doc;
}

/** Clicks the first link-looking element (or the body when the sanitiser left none); what opened. */
function clickIn(doc: Document, press: Press): { opened: string[]; prevented: boolean } {
  const opened: string[] = [];
  const target = doc.querySelector('a b, a, area') ?? doc.body;
  const event = pressEvent(press);
  doc.addEventListener(event.type, (e) => handleMailLinkClick(e as MouseEvent, (a) => opened.push(a)), { capture: true, once: true });
  target.dispatchEvent(event);
  return { opened, prevented: event.defaultPrevented };
}

describe('links in mail bodies', () => {
  const OPENED = {
    'https://example.com/offer?a=1&b=2': 'https://example.com/offer?a=1&b=2',
    'http://example.com/x': 'http://example.com/x',
  } as const;

  // Scheme × view × button: only a full web address opens, with the primary or middle button.
  for (const profile of ['viewer', 'card'] as const) {
    for (const kind of ['html', 'text'] as const) {
      for (const [href, expected] of Object.entries(OPENED)) {
        it.each<[Press, string[]]>([
          ['left', [expected]],
          ['ctrl', [expected]],
          ['middle', [expected]],
          ['right', []],
        ])(`${profile} ${kind}: ${href} with the %s button`, (press, want) => {
          const result = clickIn(renderedLinks(href, profile, kind), press);
          expect(result.opened).toEqual(want);
          expect(result.prevented).toBe(true);
        });
      }
    }
    it.each(['mailto:someone@example.com?subject=hi', 'MAILTO:someone@example.com'])(`${profile}: %s opens as a mail address`, (href) => {
      const result = clickIn(renderedLinks(href, profile, 'html'), 'left');
      expect(result.opened).toEqual([new URL(href).href]);
    });
    it.each([
      'javascript:alert(1)',
      'JaVaScRiPt:alert(1)',
      'file:///etc/passwd',
      'data:text/html,<script>alert(1)</script>',
      'pavo-custom://open',
      'ftp://example.com/file',
      '/relative/path',
      'relative.html',
      '//example.com/protocol-relative',
      '#anchor',
    ])(`${profile}: %s opens nothing and does not navigate`, (href) => {
      for (const press of ['left', 'middle'] as const) {
        const result = clickIn(renderedLinks(href, profile, 'html'), press);
        expect(result.opened).toEqual([]);
      }
    });
  }

  it.each<[string | null, string | null]>([
    ['  https://example.com/trimmed  ', 'https://example.com/trimmed'],
    ['java\tscript:alert(1)', null],
    ['https://exa\nmple.com/', null],
    ['https:///nohost', 'https://nohost/'],
    ['http://', null],
    ['tel:+4912345', null],
    [`https://example.com/${'a'.repeat(40_000)}`, null],
    [null, null],
  ])('openableAddress(%j) is %j', (href, expected) => {
    expect(openableAddress(href)).toBe(expected);
  });

  it('SVG links, area links and nested elements inside links are caught', () => {
    const doc = document.implementation.createHTMLDocument('mail');
    doc.body.innerHTML =
      '<svg><a href="https://example.com/svg"><text id="svg">svg</text></a><a id="x" xlink:href="javascript:alert(1)"><text id="xl">x</text></a></svg>' +
      '<map name="m"><area id="area" href="https://example.com/area"></map>' +
      '<a href="https://example.com/deep"><span><em id="deep">deep</em></span></a>';
    const opened: string[] = [];
    doc.addEventListener('click', (e) => handleMailLinkClick(e, (a) => opened.push(a)), true);
    for (const id of ['svg', 'xl', 'area', 'deep']) {
      const event = pressEvent('left');
      doc.getElementById(id)!.dispatchEvent(event);
      expect(event.defaultPrevented, id).toBe(true);
    }
    expect(opened).toEqual(['https://example.com/svg', 'https://example.com/area', 'https://example.com/deep']);
  });

  it('a base address in the mail does not turn a relative link into an opened one', () => {
    const doc = document.implementation.createHTMLDocument('mail');
    doc.head.innerHTML = '<base href="https://evil.example/">';
    doc.body.innerHTML = '<a id="rel" href="phish.html">pay</a>';
    const opened: string[] = [];
    doc.addEventListener('click', (e) => handleMailLinkClick(e, (a) => opened.push(a)), true);
    const event = pressEvent('left');
    doc.getElementById('rel')!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(opened).toEqual([]);
  });
});

/**
 * A mail frame holding `html`, bridged to the app, whose element takes every key that reaches it
 * as the app's shortcuts do; `heard` names each such key by `name`.
 */
function frameWithShortcuts(html: string, name: (e: KeyboardEvent) => string) {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const doc = frame.contentDocument!;
  doc.body.innerHTML = html;
  const heard: string[] = [];
  frame.addEventListener('keydown', (e) => {
    heard.push(name(e));
    e.preventDefault();
  });
  const detach = attachMailFrame(frame, () => {});
  /** Presses a key at `target`; true when something cancelled it. */
  const press = (target: Element, init: KeyboardEventInit) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  return { doc, heard, press, detach };
}

describe('the mail frame bridge', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    delete window.__PAVO_SHELL__;
  });

  it('sends a clicked web link to the opener command and stops every link and form', async () => {
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const doc = frame.contentDocument!;
    doc.body.innerHTML =
      '<a id="web" href="https://example.com/frame">web</a><a id="js" href="javascript:alert(1)">js</a>' +
      '<form id="form" action="https://example.com/post"><button id="send">send</button></form>';
    const invoke = vi.fn().mockResolvedValue(null);
    window.__PAVO_SHELL__ = { invoke };
    const detach = attachMailFrame(frame, () => {});
    const web = pressEvent('left');
    doc.getElementById('web')!.dispatchEvent(web);
    const js = pressEvent('middle');
    doc.getElementById('js')!.dispatchEvent(js);
    const submit = new Event('submit', { bubbles: true, cancelable: true });
    doc.getElementById('form')!.dispatchEvent(submit);
    const drag = new Event('dragstart', { bubbles: true, cancelable: true });
    doc.getElementById('web')!.dispatchEvent(drag);
    expect([web.defaultPrevented, js.defaultPrevented, submit.defaultPrevented, drag.defaultPrevented]).toEqual([true, true, true, true]);
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(1));
    expect(invoke).toHaveBeenCalledWith('plugin:opener|open_url', { url: 'https://example.com/frame' }, undefined);
    detach();
    const after = pressEvent('left');
    doc.getElementById('web')!.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });

  it('Enter on a focused link is left to the link, other keys go to the app, whose shortcuts may cancel them', () => {
    const { doc, heard, press, detach } = frameWithShortcuts(
      '<p>text <a id="web" href="https://example.com/frame"><b id="inner">web</b></a></p>',
      (e) => e.key,
    );
    expect(press(doc.getElementById('web')!, { key: 'Enter' })).toBe(false);
    expect(press(doc.getElementById('inner')!, { key: 'Enter' })).toBe(false);
    expect(press(doc.getElementById('web')!, { key: 'j' })).toBe(true);
    expect(press(doc.body, { key: 'Enter' })).toBe(true);
    expect(heard).toEqual(['j', 'Enter']);
    detach();
  });

  it('Ctrl+A in the body is left to the body (its text is selected), on Latin, French and Korean layouts', () => {
    const { doc, heard, press, detach } = frameWithShortcuts(
      '<p>text</p>',
      (e) => `${e.ctrlKey ? 'Ctrl+' : ''}${e.metaKey ? 'Meta+' : ''}${e.key}`,
    );
    const cases: [KeyboardEventInit, boolean][] = [
      [{ key: 'a', code: 'KeyA', ctrlKey: true }, false],
      [{ key: 'ㅁ', code: 'KeyA', ctrlKey: true }, false],
      [{ key: 'a', code: 'KeyA', metaKey: true }, false],
      [{ key: 'a', code: 'KeyQ', ctrlKey: true }, false],
      [{ key: 'q', code: 'KeyA', ctrlKey: true }, true],
      [{ key: 'a', code: 'KeyA' }, true],
      [{ key: 'Delete', code: 'Delete' }, true],
    ];
    expect(cases.map(([init]) => press(doc.body, init))).toEqual(cases.map(([, prevented]) => prevented));
    expect(heard).toEqual(['Ctrl+q', 'a', 'Delete']);
    detach();
  });
});
