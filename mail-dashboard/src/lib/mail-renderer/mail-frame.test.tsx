import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { useThemeStore } from '../../stores/theme-store';
import { framePolicy } from './frame-document';
import { MAX_WRITES_PER_FRAME, MailFrame } from './mail-frame';

const frameElement = () => screen.getByTitle('메일 본문') as HTMLIFrameElement;

/** The policy the written document carries and where it sits. */
const policyOf = (doc: Document) => {
  const meta = doc.head.firstElementChild;
  return meta?.getAttribute('http-equiv') === 'Content-Security-Policy' ? meta.getAttribute('content') : null;
};

const show = (allowRemote: boolean, markup = '<p id="body">Hello from the mail</p>') => (
  <MailFrame markup={markup} kind="html" profile="viewer" allowRemote={allowRemote} title="메일 본문" />
);

afterEach(() => {
  cleanup();
  useThemeStore.setState({ resolvedTheme: 'light' });
});

describe('the mail frame', () => {
  it('holds the body in its own document at once, without loading a document from anywhere', () => {
    render(show(false));
    const frame = frameElement();
    expect(frame.hasAttribute('srcdoc')).toBe(false);
    expect(frame.hasAttribute('src')).toBe(false);
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
    const doc = frame.contentDocument!;
    expect(policyOf(doc)).toBe(framePolicy(false));
    expect(doc.getElementById('body')!.textContent).toBe('Hello from the mail');
    expect(doc.body.textContent).not.toContain('<p');
  });

  it.each([
    ['blocked to allowed', false, true],
    ['allowed to blocked', true, false],
  ])('gets a new frame when remote content goes from %s, never rewriting the old one', (_name, before, after) => {
    const { rerender } = render(show(before));
    const first = frameElement();
    const firstDoc = first.contentDocument!;
    rerender(show(after));
    const second = frameElement();
    expect(second).not.toBe(first);
    expect(first.isConnected).toBe(false);
    expect(policyOf(firstDoc)).toBe(framePolicy(before));
    expect(policyOf(second.contentDocument!)).toBe(framePolicy(after));
    expect(second.contentDocument!.getElementById('body')).not.toBeNull();
  });

  it('writes a new theme into the same frame, under the same policy', () => {
    render(show(false));
    const frame = frameElement();
    act(() => useThemeStore.setState({ resolvedTheme: 'dark' }));
    expect(frameElement()).toBe(frame);
    expect(frame.contentDocument!.documentElement.className).toBe('dark');
    expect(policyOf(frame.contentDocument!)).toBe(framePolicy(false));
    expect(frame.contentDocument!.querySelectorAll('#body')).toHaveLength(1);
  });

  it('writes the next body into the same frame, sized anew, until it has held a bounded number', () => {
    const { rerender } = render(show(false, '<p id="body">message 0</p>'));
    const frame = frameElement();
    frame.style.height = '480px';
    for (let i = 1; i < MAX_WRITES_PER_FRAME; i++) rerender(show(false, `<p id="body">message ${i}</p>`));
    expect(frameElement()).toBe(frame);
    expect(frame.style.height).toBe('0px');
    expect(frame.contentDocument!.getElementById('body')!.textContent).toBe(`message ${MAX_WRITES_PER_FRAME - 1}`);
    expect(policyOf(frame.contentDocument!)).toBe(framePolicy(false));
    rerender(show(false, '<p id="body">one more</p>'));
    expect(frameElement()).not.toBe(frame);
    expect(frameElement().contentDocument!.getElementById('body')!.textContent).toBe('one more');
  });

  it('a frame moved among its siblings is given its body again', async () => {
    const { container } = render(
      <div>
        <span id="before" />
        {show(false)}
      </div>,
    );
    const frame = frameElement();
    const box = container.firstElementChild!;
    // Moving an element takes it out of the page and puts it back: its document starts empty.
    box.insertBefore(frame, box.firstChild);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(policyOf(frame.contentDocument!)).toBe(framePolicy(false));
    expect(frame.contentDocument!.getElementById('body')!.textContent).toBe('Hello from the mail');
  });
});
