import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { LocalHttpMailBackend } from '@mail-dashboard/lib/local-http-mail-backend';
import type { Mailbox } from '@mail-dashboard/lib/local-http-mail-map';
import { useAuthStore } from '@mail-dashboard/stores/auth-store';
import { useEmailStore } from '@mail-dashboard/stores/email-store';
import { AiFollowNotice } from './ai-follow';
import { DownloadNotice } from './download-notice';

const feed = vi.hoisted(() => ({ replies: [] as { status: number; json: unknown }[], asked: [] as string[], down: false }));
vi.mock('@mail-dashboard/lib/local-gui-backend', () => ({
  createLocalBackend: async () => {
    // The shell's session check fails while the daemon cannot be started.
    if (feed.down) throw new Error('the mail daemon did not start');
    return {
      request: async (_method: string, path: string) => {
        feed.asked.push(path);
        return feed.replies.shift() ?? { status: 200, json: { cursor: 10, events: [] } };
      },
    };
  },
}));
const shell = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock('./shims/core', () => ({ invoke: shell.invoke }));

const mailbox = (id: string, name: string) => ({ id, name, sortOrder: 0, totalEmails: 0, unreadEmails: 0, totalThreads: 0, unreadThreads: 0 }) as Mailbox;

beforeEach(() => {
  vi.useFakeTimers();
  feed.replies = [];
  feed.asked = [];
  feed.down = false;
  shell.invoke.mockReset();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  useAuthStore.setState({ client: null });
});

describe('AiFollowNotice', () => {
  const client = {} as LocalHttpMailBackend;
  let calls: string[];

  beforeEach(() => {
    calls = [];
    useEmailStore.setState({
      mailboxes: [mailbox('INBOX', '받은편지함'), mailbox('[Gmail]/All Mail', '전체보관함')],
      selectedMailbox: 'INBOX',
      selectedEmail: null,
      selectMailbox: (id: string) => void calls.push(`select ${id}`),
      fetchEmails: async (_c: unknown, id?: string) => void calls.push(`fetch ${id}`),
      fetchEmailContent: async (_c: unknown, id: string) => {
        calls.push(`open ${id}`);
        return null;
      },
      refreshCurrentMailbox: async () => void calls.push('refresh'),
    });
    useAuthStore.setState({ client });
  });

  const archiveTwo = { status: 200, json: { cursor: 12, events: [{ action: 'archive', count: 2, ids: ['a', 'b'], dest: '[Gmail]/All Mail' }] } };

  it('switches to the archive after the first poll and tells what the AI did, for 8 s', async () => {
    feed.replies = [{ status: 200, json: { cursor: 10, events: [{ action: 'delete' }] } }, archiveTwo];
    render(<AiFollowNotice />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(feed.asked).toEqual(['/v1/ai-follow?after=0']);
    expect(screen.queryByTestId('ai-mail-follow-notice')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(feed.asked).toEqual(['/v1/ai-follow?after=0', '/v1/ai-follow?after=10']);
    const notice = screen.getByRole('status');
    expect(notice).toHaveTextContent('AI가 메일 2통을 보관함으로 옮겼습니다');
    expect(calls).toEqual(['select [Gmail]/All Mail', 'fetch [Gmail]/All Mail']);
    expect(screen.queryByRole('button', { name: '보기' })).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(7_999));
    expect(screen.queryByRole('status')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('while a message is open: refreshes, offers "보기", and "따라가기 끄기" stores off', async () => {
    useEmailStore.setState({ selectedEmail: { id: 'x' } as never });
    feed.replies = [{ status: 200, json: { cursor: 10, events: [] } }, archiveTwo];
    render(<AiFollowNotice />);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(calls).toEqual(['refresh']);
    fireEvent.click(screen.getByRole('button', { name: '보기' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls).toEqual(['refresh', 'select [Gmail]/All Mail', 'fetch [Gmail]/All Mail']);
    expect(screen.queryByRole('status')).toBeNull();

    feed.replies = [{ ...archiveTwo, json: { ...archiveTwo.json, cursor: 14 } }];
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    fireEvent.click(screen.getByRole('button', { name: '따라가기 끄기' }));
    expect(localStorage.getItem('pavo-mail.followAiEdits')).toBe('off');
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('tells the mail store when its session check reaches the daemon, not while it cannot', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const real = useEmailStore.getState().daemonReached;
    const daemonReached = vi.fn(async () => undefined);
    useEmailStore.setState({ daemonReached });
    feed.down = true;
    render(<AiFollowNotice />);
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(daemonReached).not.toHaveBeenCalled();
    feed.down = false;
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(daemonReached).toHaveBeenCalledTimes(1);
    expect(daemonReached).toHaveBeenCalledWith(client);
    warn.mockRestore();
    useEmailStore.setState({ daemonReached: real });
  });

  it('an edit handled while the user signs out selects, loads and shows nothing more', async () => {
    let release!: () => void;
    useEmailStore.setState({
      fetchEmails: (_c: unknown, id?: string) => {
        calls.push(`fetch ${id}`);
        return new Promise<void>((r) => (release = r));
      },
    });
    feed.replies = [{ status: 200, json: { cursor: 10, events: [] } }, { status: 200, json: { cursor: 11, events: [{ action: 'draft', ids: ['d1'], dest: '[Gmail]/All Mail' }] } }];
    render(<AiFollowNotice />);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(calls).toEqual(['select [Gmail]/All Mail', 'fetch [Gmail]/All Mail']);
    act(() => useAuthStore.setState({ client: null }));
    await act(async () => release());
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(calls).toEqual(['select [Gmail]/All Mail', 'fetch [Gmail]/All Mail']);
    expect(screen.queryByRole('status')).toBeNull();
    expect(feed.asked).toHaveLength(2);
  });
});

describe('DownloadNotice', () => {
  const announce = (detail: unknown) => act(() => void window.dispatchEvent(new CustomEvent('pavo-mail:attachment', { detail })));

  it('shows the saved path with both buttons; opening closes it, a refusal turns it into a failure', async () => {
    render(<DownloadNotice />);
    announce({ ok: true, filename: 'a.pdf', path: '/home/u/Downloads/a.pdf' });
    expect(screen.getByTestId('attachment-download-notice')).toHaveTextContent('다운로드 폴더에 저장했습니다: /home/u/Downloads/a.pdf');
    shell.invoke.mockResolvedValueOnce(null);
    fireEvent.click(screen.getByRole('button', { name: '파일 열기' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.invoke).toHaveBeenCalledWith('plugin:opener|open_path', { path: '/home/u/Downloads/a.pdf' });
    expect(screen.queryByRole('status')).toBeNull();

    announce({ ok: true, filename: 'a.pdf', path: '/etc/passwd' });
    shell.invoke.mockRejectedValueOnce('Not allowed to open path /etc/passwd: it is outside the allowed folders');
    fireEvent.click(screen.getByRole('button', { name: '폴더에서 보기' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.invoke).toHaveBeenLastCalledWith('plugin:opener|reveal_item_in_dir', { paths: ['/etc/passwd'] });
    expect(screen.getByRole('status')).toHaveTextContent('a.pdf 저장에 실패했습니다: Not allowed to open path /etc/passwd: it is outside the allowed folders');
    expect(screen.queryByRole('button', { name: '파일 열기' })).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(8_000));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('writes direction controls of a saved path out and still opens the path as it is', async () => {
    render(<DownloadNotice />);
    announce({ ok: true, filename: 'x\u202Efdp.sh', path: '/home/u/Downloads/x\u202Efdp.sh' });
    expect(screen.getByRole('status')).toHaveTextContent('다운로드 폴더에 저장했습니다: /home/u/Downloads/x[U+202E]fdp.sh');
    shell.invoke.mockResolvedValueOnce(null);
    fireEvent.click(screen.getByRole('button', { name: '파일 열기' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.invoke).toHaveBeenCalledWith('plugin:opener|open_path', { path: '/home/u/Downloads/x\u202Efdp.sh' });
  });

  it.each([
    [{ ok: false, filename: 'b.zip', error: 'HTTP 404' }, 'b.zip 저장에 실패했습니다: HTTP 404'],
    [{ ok: false, filename: 'b.zip' }, 'b.zip 저장에 실패했습니다: 알 수 없는 오류'],
  ])('a failed download shows the file name and the error, without buttons', (detail, text) => {
    render(<DownloadNotice />);
    announce(detail);
    expect(screen.getByRole('status')).toHaveTextContent(text);
    expect(screen.queryByTestId('attachment-open-file')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '닫기' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a new download restarts the 8 s', async () => {
    render(<DownloadNotice />);
    announce({ ok: true, filename: 'a', path: '/d/a' });
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    announce({ ok: true, filename: 'b', path: '/d/b' });
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(screen.getByRole('status')).toHaveTextContent('/d/b');
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(screen.queryByRole('status')).toBeNull();
  });
});
