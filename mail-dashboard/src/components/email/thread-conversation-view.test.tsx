import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { ThreadConversationView } from './thread-conversation-view';
import { useSettingsStore } from '../../stores/settings-store';
import { groupIntoThreads } from '../../lib/thread-utils';
import type { Email } from '../../lib/local-http-mail-map';
import { emailRecord } from '../../testing/records';

const msg = (id: string, extra: Partial<Email> = {}) =>
  emailRecord(id, { threadId: 'T', subject: 'Trip', from: [{ name: `From ${id}`, email: `${id}@x.test` }], keywords: { $seen: true }, ...extra });

const three = [msg('a'), msg('b', { keywords: {} }), msg('c')];
const cards = () => screen.getAllByRole('article');
const expandedIds = () => cards().filter((c) => c.querySelector('[aria-expanded="true"]')).map((c) => c.getAttribute('data-conversation-card'));

function show(emails: Email[], extra: Partial<Parameters<typeof ThreadConversationView>[0]> = {}) {
  const onMarkAsRead = vi.fn();
  const utils = render(<ThreadConversationView thread={groupIntoThreads(emails)[0] ?? null} emails={emails} onBack={vi.fn()} onMarkAsRead={onMarkAsRead} {...extra} />);
  return { ...utils, onMarkAsRead };
}

beforeEach(() => useSettingsStore.setState({ markAsReadDelay: 3000, externalContentPolicy: 'ask' }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the conversation view', () => {
  it('opens the first and the unread cards and marks the unread one read after the delay', () => {
    vi.useFakeTimers();
    const { onMarkAsRead } = show(three);
    expect(screen.getByText('3개 메시지')).toBeInTheDocument();
    expect(expandedIds()).toEqual(['a', 'b']);
    act(() => void vi.advanceTimersByTime(2999));
    expect(onMarkAsRead).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(onMarkAsRead).toHaveBeenCalledExactlyOnceWith('b', true);
  });

  it.each([
    [0, 0, [['b', true]]],
    [-1, 10_000, []],
  ])('with the delay %d marks %o', (delay, wait, calls) => {
    vi.useFakeTimers();
    useSettingsStore.setState({ markAsReadDelay: delay });
    const { onMarkAsRead } = show(three);
    act(() => void vi.advanceTimersByTime(wait));
    expect(onMarkAsRead.mock.calls).toEqual(calls);
  });

  it('collapsing the card before the delay cancels the mark', () => {
    vi.useFakeTimers();
    const { onMarkAsRead } = show(three);
    fireEvent.click(within(cards()[1]).getAllByRole('button')[0]);
    expect(expandedIds()).toEqual(['a']);
    act(() => void vi.advanceTimersByTime(5000));
    expect(onMarkAsRead).not.toHaveBeenCalled();
  });

  it('a new message list opens its cards anew', () => {
    const { rerender } = show(three);
    fireEvent.click(within(cards()[0]).getAllByRole('button')[0]);
    expect(expandedIds()).toEqual(['b']);
    const next = [msg('x'), msg('y')];
    rerender(<ThreadConversationView thread={groupIntoThreads(next)[0]} emails={next} onBack={vi.fn()} />);
    expect(expandedIds()).toEqual(['x']);
  });

  it.each(['block', 'ask'] as const)('with "%s" blocks and offers the bar, whose button loads the images of that card only', (policy) => {
    useSettingsStore.setState({ externalContentPolicy: policy });
    const html = '<table><tr><td><img src="https://img.test/p.png"></td></tr></table>';
    show([msg('a', { bodyValues: { html: { value: html } } }), msg('b', { bodyValues: { html: { value: html } } })].map((m) => ({ ...m, keywords: {} })));
    const frames = () => screen.getAllByTitle('메일 본문').map((f) => (f as HTMLIFrameElement).contentDocument!);
    expect(frames().map((d) => d.querySelector('img')!.getAttribute('alt'))).toEqual(['[Image blocked]', '[Image blocked]']);
    fireEvent.click(within(cards()[0]).getByRole('button', { name: '이미지 로드' }));
    expect(frames().map((d) => d.querySelector('img')!.getAttribute('src'))).toEqual(['https://img.test/p.png', null]);
    expect(within(cards()[1]).getByRole('button', { name: '이미지 로드' })).toBeInTheDocument();
  });

  it('with "allow" loads remote images and offers no bar', () => {
    useSettingsStore.setState({ externalContentPolicy: 'allow' });
    show([msg('a', { keywords: {}, bodyValues: { html: { value: '<table><tr><td><img src="https://img.test/p.png#a"></td></tr></table>' } } })]);
    const doc = (screen.getByTitle('메일 본문') as HTMLIFrameElement).contentDocument!;
    expect(doc.querySelector('img')!.getAttribute('src')).toBe('https://img.test/p.png#a');
    expect(screen.queryByRole('button', { name: '이미지 로드' })).toBeNull();
  });

  it('shows a preview holding markup as text', () => {
    show([msg('a', { preview: '<b>bold?</b> & more' })]);
    expect(screen.getByText('<b>bold?</b> & more')).toBeInTheDocument();
  });

  it('reads the daemon\'s plain-text body like the viewer does', () => {
    show([msg('a', { bodyValues: { text: { value: 'line one\nline two' } }, preview: 'line one' })]);
    const doc = (screen.getByTitle('메일 본문') as HTMLIFrameElement).contentDocument!;
    expect(doc.querySelector('.email-content-text')!.innerHTML).toBe('line one<br>line two');
  });

  it('downloads an attachment with the id of the card that holds it, also for an older message of the same file name', () => {
    const onDownloadAttachment = vi.fn();
    const withFile = (id: string, blobId: string) => msg(id, { keywords: {}, hasAttachment: true, attachments: [{ name: 'report.pdf', type: 'application/pdf', size: 10, blobId, partId: '2', disposition: 'attachment' }] });
    show([withFile('old', 'part-2'), withFile('new', 'part-2')], { onDownloadAttachment });
    fireEvent.click(within(cards()[0]).getByRole('button', { name: /report\.pdf/ }));
    fireEvent.click(within(cards()[1]).getByRole('button', { name: /report\.pdf/ }));
    expect(onDownloadAttachment.mock.calls.map(([blob, name, type, owner]) => [blob, name, type, owner.id])).toEqual([
      ['part-2', 'report.pdf', 'application/pdf', 'old'],
      ['part-2', 'report.pdf', 'application/pdf', 'new'],
    ]);
  });
});
