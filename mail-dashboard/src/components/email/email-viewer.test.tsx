import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { EmailViewer, type EmailViewerProps } from './email-viewer';
import { useSettingsStore } from '../../stores/settings-store';
import type { ViewedEmail } from '../../lib/mail-renderer/record';
import { emailRecord } from '../../testing/records';

const base = (extra: Partial<ViewedEmail> = {}): ViewedEmail => ({
  ...emailRecord('v1'),
  subject: 'Quarterly numbers',
  from: [{ name: 'Alice Park', email: 'alice@x.test' }],
  to: [{ name: 'Bob', email: 'bob@x.test' }, { email: 'carol@x.test' }, { name: 'Dan', email: 'dan@x.test' }],
  ...extra,
});

/** The document of the message's frame. */
function frameDocument(): Document {
  return (screen.getByTitle('메일 본문') as HTMLIFrameElement).contentDocument!;
}

const renderViewer = (props: Partial<EmailViewerProps> = {}) => render(<EmailViewer email={base()} {...props} />);

beforeEach(() => useSettingsStore.setState({ externalContentPolicy: 'ask' }));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('the viewer', () => {
  it('shows the empty pane without a message', () => {
    render(<EmailViewer email={null} />);
    expect(screen.getByRole('heading', { name: '메일을 선택하세요' })).toBeInTheDocument();
  });

  it('reads a plain-text mail from the daemon in full', () => {
    const letter = 'Dear reader,\n\nthe whole letter, with a link https://x.test/a"b and <tags>.\nBye';
    renderViewer({ email: base({ bodyValues: { text: { value: letter } }, preview: 'Dear reader,' }) });
    const block = frameDocument().querySelector('.email-content-text')!;
    expect(block.textContent).toBe('Dear reader,the whole letter, with a link https://x.test/a"b and <tags>.Bye');
    expect(block.querySelectorAll('br')).toHaveLength(3);
    expect(block.querySelector('a')!.getAttribute('href')).toBe('https://x.test/a"b');
  });

  it('shows two recipients and "+1 more", which opens the details', () => {
    renderViewer({ email: base({ messageId: '<id@x.test>' }) });
    expect(screen.getByText(/받는 사람: Bob, carol@x.test/)).toBeInTheDocument();
    expect(screen.queryByText('Technical Details')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '+1 more' }));
    expect(screen.getByRole('region', { name: 'Technical Details' })).toHaveTextContent('Message-ID: <id@x.test>');
  });

  it('leaves out the Reply-To row when it is the sender\'s address', () => {
    renderViewer({ email: base({ replyTo: [{ email: 'alice@x.test' }] }) });
    fireEvent.click(screen.getByRole('button', { name: '세부정보 보기' }));
    const details = screen.getByRole('region', { name: 'Technical Details' });
    expect(within(details).queryByText(/Reply-To/)).toBeNull();
  });

  it('links the unsubscribe target', () => {
    renderViewer({ email: base({ listUnsubscribe: '<mailto:u@x.test>, <https://x.test/u>' }) });
    expect(screen.getByRole('link', { name: '수신거부' })).toHaveAttribute('href', 'https://x.test/u');
  });

  it('opens "수신거부" in the browser through the opener, for the primary and the middle button only', async () => {
    const invoke = vi.fn().mockResolvedValue(null);
    window.__PAVO_SHELL__ = { invoke };
    try {
      renderViewer({ email: base({ listUnsubscribe: '<https://x.test/u?list=7>' }) });
      const link = screen.getByRole('link', { name: '수신거부' });
      const clicks = [
        new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }),
        new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 }),
        new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 2 }),
      ];
      for (const click of clicks) fireEvent(link, click);
      expect(clicks.map((c) => c.defaultPrevented)).toEqual([true, true, true]);
      await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(2));
      expect(invoke.mock.calls.map((c) => c.slice(0, 2))).toEqual([
        ['plugin:opener|open_url', { url: 'https://x.test/u?list=7' }],
        ['plugin:opener|open_url', { url: 'https://x.test/u?list=7' }],
      ]);
    } finally {
      delete window.__PAVO_SHELL__;
    }
  });

  it('downloads only attachments with a blob id, and lists an .svg of no image type among the buttons', () => {
    const onDownloadAttachment = vi.fn();
    renderViewer({
      onDownloadAttachment,
      email: base({
        hasAttachment: true,
        attachments: [
          { name: 'logo.svg', type: 'application/octet-stream', size: 10, blobId: 'logo.svg' },
          { name: 'lost.txt', type: 'text/plain', size: 5 },
          { name: 'photo.png', type: 'image/png', size: 2048, blobId: 'photo.png' },
        ],
      }),
    });
    const svg = screen.getByRole('button', { name: /logo\.svg/ });
    expect(svg.querySelector('[data-kind]')).toHaveAttribute('data-kind', 'image');
    fireEvent.click(svg);
    fireEvent.click(screen.getByRole('button', { name: /lost\.txt/ }));
    fireEvent.click(screen.getByTitle('Download photo.png (2 KB)'));
    expect(onDownloadAttachment.mock.calls).toEqual([
      ['logo.svg', 'logo.svg', 'application/octet-stream', expect.objectContaining({ id: 'v1' })],
      ['photo.png', 'photo.png', 'image/png', expect.objectContaining({ id: 'v1' })],
    ]);
  });

  it('shows an attachment name with its direction controls written out', () => {
    const onDownloadAttachment = vi.fn();
    renderViewer({ onDownloadAttachment, email: base({ hasAttachment: true, attachments: [{ name: 'invoice\u202Efdp.sh', type: 'application/pdf', size: 10, blobId: 'b1' }] }) });
    const button = screen.getByRole('button', { name: /invoice\[U\+202E\]fdp\.sh/ });
    expect(button.textContent).not.toMatch(/\u202E/);
    expect(button.querySelector('[data-kind]')).toHaveAttribute('data-kind', 'file');
    fireEvent.click(button);
    expect(onDownloadAttachment.mock.calls[0].slice(0, 2)).toEqual(['b1', 'invoice\u202Efdp.sh']);
  });

  it('marks as unread through its button', () => {
    const onMarkAsRead = vi.fn();
    renderViewer({ onMarkAsRead });
    fireEvent.click(screen.getByRole('button', { name: '읽지 않음으로 표시' }));
    expect(onMarkAsRead).toHaveBeenCalledWith('v1', false);
  });
});

describe('remote content', () => {
  const html = '<table><tr><td><img src="https://img.test/a.png" alt="A"></td></tr></table>';
  const mail = base({ bodyValues: { html: { value: html } } });

  it('with "ask" blocks until "이미지 표시", for this message only', () => {
    const { rerender } = renderViewer({ email: mail });
    expect(frameDocument().querySelector('img')!.getAttribute('data-blocked-src')).toBe('https://img.test/a.png');
    expect(frameDocument().querySelector('meta')!.getAttribute('content')).toContain('img-src data: cid:;');
    fireEvent.click(screen.getByRole('button', { name: '이미지 표시' }));
    expect(frameDocument().querySelector('img')!.getAttribute('src')).toBe('https://img.test/a.png');
    expect(frameDocument().querySelector('meta')!.getAttribute('content')).toContain('img-src data: cid: http: https:;');
    rerender(<EmailViewer email={{ ...mail, id: 'v2' }} />);
    expect(frameDocument().querySelector('img')!.hasAttribute('data-blocked-src')).toBe(true);
    expect(screen.getByRole('button', { name: '이미지 표시' })).toBeInTheDocument();
  });

  it('with "block" blocks and offers no bar', () => {
    useSettingsStore.setState({ externalContentPolicy: 'block' });
    renderViewer({ email: mail });
    expect(frameDocument().querySelector('img')!.hasAttribute('data-blocked-src')).toBe(true);
    expect(screen.queryByRole('button', { name: '이미지 표시' })).toBeNull();
  });

  it('with "allow" removes nothing', () => {
    useSettingsStore.setState({ externalContentPolicy: 'allow' });
    renderViewer({ email: mail });
    expect(frameDocument().querySelector('img')!.getAttribute('src')).toBe('https://img.test/a.png');
  });

  it('draws the body in a sandboxed frame that may not run scripts', () => {
    renderViewer({ email: mail });
    const frame = screen.getByTitle('메일 본문');
    expect(frame.tagName).toBe('IFRAME');
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
  });
});

describe('quick reply and source', () => {
  it('keeps the text when sending fails and says why in the daemon\'s words', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onQuickReply = vi.fn().mockRejectedValue(new Error('{"error":"to: not an e-mail address: bob@"}'));
    renderViewer({ onQuickReply });
    const box = screen.getByRole('textbox', { name: 'Write a quick reply...' });
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: 'On my way' } });
    expect(screen.getByText('9 characters')).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    });
    expect(onQuickReply).toHaveBeenCalledWith('On my way');
    expect(error).toHaveBeenCalledWith('Failed to send quick reply:', expect.any(Error));
    expect(box).toHaveValue('On my way');
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('메일을 보내지 못했습니다');
    expect(alert).toHaveTextContent('to: not an e-mail address: bob@');
    // Typing again puts the failure away.
    fireEvent.change(box, { target: { value: 'On my way!' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows the source and copies it', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    renderViewer();
    fireEvent.click(screen.getByRole('menuitem', { name: '원본 보기' }));
    const dialog = screen.getByRole('dialog', { name: '메일 원본' });
    expect(dialog.querySelector('[data-mail-source]')!.textContent).toContain('=== EMAIL HEADERS ===\n\nFrom: Alice Park <alice@x.test>\n');
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: '클립보드에 복사' }));
    });
    expect(writeText).toHaveBeenCalledWith(dialog.querySelector('[data-mail-source]')!.textContent);
    expect(log).toHaveBeenCalledWith('원본이 클립보드에 복사되었습니다');
  });
});

describe('from one message to the next', () => {
  it('writes the next body into the same frame and starts the view anew: images blocked, source closed, reply empty, at the top', () => {
    const html = '<table><tr><td><img src="https://img.test/a.png" alt="A"><p>first body</p></td></tr></table>';
    const first = base({ bodyValues: { html: { value: html } } });
    const { rerender } = renderViewer({ email: first });
    const frame = screen.getByTitle('메일 본문');
    fireEvent.click(screen.getByRole('menuitem', { name: '원본 보기' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Write a quick reply...' }), { target: { value: 'half a reply' } });
    const scroller = document.querySelector('[data-email-viewer]')!;
    scroller.scrollTop = 300;

    rerender(<EmailViewer email={base({ id: 'v2', subject: 'Second', bodyValues: { html: { value: '<table><tr><td><img src="https://img.test/b.png"><p>second body</p></td></tr></table>' } } })} />);
    expect(screen.getByTitle('메일 본문')).toBe(frame);
    expect(frameDocument().body.textContent).toContain('second body');
    expect(frameDocument().body.textContent).not.toContain('first body');
    expect(frameDocument().querySelector('img')!.getAttribute('data-blocked-src')).toBe('https://img.test/b.png');
    expect(screen.queryByRole('dialog', { name: '메일 원본' })).toBeNull();
    expect(screen.getByRole('textbox', { name: 'Write a quick reply...' })).toHaveValue('');
    expect(document.querySelector('[data-email-viewer]')).toBe(scroller);
    expect(scroller.scrollTop).toBe(0);

    // Images allowed for this one: a frame of its own; the next message is blocked again.
    fireEvent.click(screen.getByRole('button', { name: '이미지 표시' }));
    const allowed = screen.getByTitle('메일 본문');
    expect(allowed).not.toBe(frame);
    expect(frameDocument().querySelector('img')!.getAttribute('src')).toBe('https://img.test/b.png');
    rerender(<EmailViewer email={base({ id: 'v3', bodyValues: { html: { value: html } } })} />);
    expect(screen.getByTitle('메일 본문')).not.toBe(allowed);
    expect(frameDocument().querySelector('img')!.getAttribute('data-blocked-src')).toBe('https://img.test/a.png');
    // Back to the one whose images were shown: blocked again, as any message opened anew.
    rerender(<EmailViewer email={base({ id: 'v2', subject: 'Second', bodyValues: { html: { value: '<table><tr><td><img src="https://img.test/b.png"><p>second body</p></td></tr></table>' } } })} />);
    expect(frameDocument().querySelector('img')!.getAttribute('data-blocked-src')).toBe('https://img.test/b.png');
    expect(screen.getByRole('button', { name: '이미지 표시' })).toBeInTheDocument();
  });
});
