import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { DAEMON_UNREACHABLE } from '../../lib/error-text';
import type { Identity } from '../../lib/local-http-mail-map';
import { fakeDraftDaemon } from '../../testing/draft-daemon';
import type { AnsweredEmail } from './composer-logic';
import { readComposerRecord } from './composer-recovery';
import { EmailComposer, formatSavedTime, type EmailComposerProps } from './email-composer';

const message: AnsweredEmail = {
  id: 'm1',
  threadId: 'm1',
  mailboxIds: { INBOX: true },
  keywords: {},
  size: 0,
  receivedAt: '2026-03-02T09:05:00Z',
  from: [{ name: 'Ann', email: 'ann@x.com' }],
  to: [{ email: 'me@x.com' }],
  cc: [{ email: 'dan@x.com' }],
  subject: 'Plans',
  preview: '',
  hasAttachment: false,
  bodyValues: { text: { value: 'See you' } },
};

function renderComposer(props: Partial<EmailComposerProps> = {}) {
  const all: EmailComposerProps = { mode: 'compose', originalEmail: message, onSend: vi.fn(async () => {}), onClose: vi.fn(), onSaveDraft: vi.fn(async () => 'd1'), ...props };
  const view = render(<EmailComposer {...all} />);
  return { ...view, props: all };
}

const body = () => screen.getByRole('textbox', { name: '메시지를 작성하세요...' });
const send = () => screen.getByRole('button', { name: '발송' });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('EmailComposer', () => {
  it.each([
    ['compose', '새 메시지', '', ''],
    ['reply', '답장', 'Re: Plans', 'ann@x.com'],
    ['replyAll', '전체 답장', 'Re: Plans', 'ann@x.com'],
    ['forward', '전달', 'Fwd: Plans', ''],
  ] as const)('%s: title %s, subject %s', (mode, title, subject, chip) => {
    renderComposer({ mode, currentUserEmail: 'me@x.com' });
    expect(screen.getByRole('dialog', { name: title })).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: '제목' })).toHaveValue(subject);
    if (chip) expect(screen.getByRole('button', { name: `${chip} 삭제` })).toBeInTheDocument();
    expect(screen.queryByRole('combobox', { name: '참조' }) !== null).toBe(mode === 'replyAll');
  });

  it('starts in the recipients, or above the quote of a reply', () => {
    renderComposer({ mode: 'forward' });
    expect(screen.getByRole('combobox', { name: '받는 사람' })).toHaveFocus();
    cleanup();
    renderComposer({ mode: 'reply' });
    expect(body()).toHaveFocus();
    expect((body() as HTMLTextAreaElement).selectionStart).toBe(0);
  });

  it('send is disabled until To has an address; Cc alone is not enough', async () => {
    const user = userEvent.setup();
    const { props } = renderComposer();
    expect(send()).toBeDisabled();
    expect(screen.getByRole('button', { name: '임시 저장' })).toBeDisabled();
    await user.click(screen.getByRole('button', { name: '참조/숨은 참조' }));
    await user.type(screen.getByRole('combobox', { name: '참조' }), 'c@x.com{Enter}');
    expect(send()).toBeDisabled();
    await user.type(screen.getByRole('combobox', { name: '받는 사람' }), 'b@y.com{Enter}');
    expect(send()).toBeEnabled();
    await user.click(send());
    expect(props.onSend).toHaveBeenCalledWith({ to: ['b@y.com'], cc: ['c@x.com'], bcc: [], subject: '', body: '', draftId: undefined, identityId: '' });
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('shows the save time after a save and sends the chosen identity', async () => {
    const user = userEvent.setup();
    const identities: Identity[] = [
      { id: 'i1', email: 'first@x.com', name: '', mayDelete: false },
      { id: 'i2', email: 'me@x.com', name: 'Me', mayDelete: false },
    ];
    const { props } = renderComposer({ mode: 'reply', identities });
    const from = screen.getByRole('combobox', { name: '보내는 사람' });
    expect(from).toHaveValue('i2');
    expect(screen.getByRole('option', { name: 'Me <me@x.com>' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '임시 저장' }));
    expect(props.onSaveDraft).toHaveBeenCalledWith(expect.objectContaining({ identityId: 'i2', to: ['ann@x.com'] }));
    expect(await screen.findByText(/^저장됨 .*\d\d:\d\d/)).toBeInTheDocument();
  });

  it('keeps the typed reply when the dashboard hands over a refreshed copy of the message', async () => {
    const user = userEvent.setup();
    const { rerender, props } = renderComposer({ mode: 'reply' });
    await user.click(body());
    await user.keyboard('{Control>}{Home}{/Control}Thanks');
    const typed = (body() as HTMLTextAreaElement).value;
    expect(typed.startsWith('Thanks\n\n---\nOn ')).toBe(true);
    rerender(<EmailComposer {...props} originalEmail={{ ...message, keywords: { $seen: true } }} />);
    expect(body()).toHaveValue(typed);
  });

  it('the close button saves unsaved typing before it closes', async () => {
    const user = userEvent.setup();
    const { props } = renderComposer();
    await user.type(body(), 'draft text');
    await user.click(screen.getByRole('button', { name: '닫기' }));
    expect(props.onSaveDraft).toHaveBeenCalledWith(expect.objectContaining({ body: 'draft text' }));
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('autosaves 5 s after typing stops', async () => {
    vi.useFakeTimers();
    const { props } = renderComposer();
    fireEvent.change(body(), { target: { value: 'x' } });
    await act(() => vi.advanceTimersByTimeAsync(4_900));
    expect(props.onSaveDraft).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(props.onSaveDraft).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['ko-KR', new Date(2026, 2, 2, 14, 5), '02:05'],
    ['ko-KR', new Date(2026, 2, 2, 7, 5), '07:05'],
    ['en-US', new Date(2026, 2, 2, 14, 5), '02:05'],
  ])('formats the save time in the %s format, two-digit hour and minute in twelve hours', (locale, date, clock) => {
    // The day period as this ICU names it ("오후" where it holds the Korean names).
    const period = new Intl.DateTimeFormat(locale, { hour: 'numeric', hour12: true }).formatToParts(date).find((p) => p.type === 'dayPeriod')!.value;
    expect(formatSavedTime(date, locale)).toBe(locale === 'ko-KR' ? `${period} ${clock}` : `${clock} ${period}`);
  });

  it('"저장됨" follows the browser\'s own time format', async () => {
    const user = userEvent.setup();
    const { props } = renderComposer({ mode: 'reply' });
    vi.spyOn(Date.prototype, 'toLocaleTimeString').mockImplementation(function (this: Date, _locales, options) {
      return new Intl.DateTimeFormat('ko-KR', options).format(this);
    });
    await user.click(screen.getByRole('button', { name: '임시 저장' }));
    expect(props.onSaveDraft).toHaveBeenCalledTimes(1);
    expect(await screen.findByText(/^저장됨 \S+ \d\d:\d\d$/)).toBeInTheDocument();
  });
});

describe('EmailComposer failures', () => {
  it('a refused send shows the daemon\'s words inside the composer and keeps what was typed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const onSend = vi.fn().mockRejectedValue(new Error('{"error":"to: not an e-mail address: bob@"}'));
    const { props } = renderComposer({ mode: 'reply', onSend });
    fireEvent.change(body(), { target: { value: 'typed reply' } });
    await act(async () => {
      fireEvent.click(send());
    });
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('메일을 보내지 못했습니다');
    expect(alert).toHaveTextContent('to: not an e-mail address: bob@');
    expect(body()).toHaveValue('typed reply');
    expect(props.onClose).not.toHaveBeenCalled();
  });

  describe('× while the daemon is down', () => {
    async function closeWhileDown() {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      const daemon = fakeDraftDaemon();
      daemon.down = true;
      const { props } = renderComposer({ onSaveDraft: daemon.save, onDiscardDraft: daemon.discard });
      fireEvent.change(body(), { target: { value: 'unsaved words' } });
      await close();
      return { daemon, props };
    }
    const close = () => act(async () => fireEvent.click(screen.getByRole('button', { name: '닫기' })));
    const answer = (name: string) => act(async () => fireEvent.click(within(screen.getByRole('alert')).getByRole('button', { name })));

    it('asks "삭제" or "취소"; closing again and "취소" keep the text; once the daemon is back, × saves the draft and closes', async () => {
      const { daemon, props } = await closeWhileDown();
      const alert = screen.getByRole('alert');
      expect(alert).toHaveTextContent('오류');
      expect(alert).toHaveTextContent(DAEMON_UNREACHABLE);
      expect(alert).toHaveTextContent('저장되지 않은 변경사항이 있습니다. 삭제하시겠습니까?');
      expect(within(alert).getAllByRole('button').map((b) => b.textContent)).toEqual(['삭제', '취소']);

      await close();
      expect(daemon.save).toHaveBeenCalledTimes(2);
      expect(screen.getByRole('alert')).toHaveTextContent('저장되지 않은 변경사항이 있습니다. 삭제하시겠습니까?');
      expect(readComposerRecord()).toMatchObject({ body: 'unsaved words', unsaved: true });

      await answer('취소');
      expect(screen.queryByRole('alert')).toBeNull();
      expect(body()).toHaveValue('unsaved words');
      expect(props.onClose).not.toHaveBeenCalled();

      daemon.down = false;
      await close();
      expect([...daemon.drafts.values()].map((m) => m.body)).toEqual(['unsaved words']);
      expect(props.onClose).toHaveBeenCalledTimes(1);
    });

    it('"삭제" closes without saving and keeps nothing for a reload', async () => {
      const { daemon, props } = await closeWhileDown();
      daemon.down = false;
      await answer('삭제');
      expect(props.onClose).toHaveBeenCalledTimes(1);
      expect(daemon.save).toHaveBeenCalledTimes(1);
      expect(daemon.drafts.size).toBe(0);
      expect(readComposerRecord()).toBeNull();
    });
  });
});
