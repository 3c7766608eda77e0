import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ALICE, BOB, deferred, fakeDaemon, fakeShell, SHELL_BASE } from '../../../../web/src/testing/fake-shell';
import { AUTH_CHANGED_EVENT, useAuthStore } from '../../stores/auth-store';
import { ACCOUNT_SYNC_EVENT } from '../../lib/local-http-mail-tools';
import { AccountSyncNotice } from './account-sync-notice';
import { ConnectAccountForm } from './connect-account-form';
import { connectRequest, type ConnectFields } from './connect-account-request';
import { LegacyAccountImport } from './legacy-account-import';

const session = { gui_session: 'tok', gui_api_base: SHELL_BASE };

beforeEach(() => {
  useAuthStore.setState(useAuthStore.getInitialState(), true);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete window.__PAVO_SHELL__;
});

describe('connect request', () => {
  const typed: ConnectFields = {
    email: '  me@example.com ',
    password: ' secret ',
    imapHost: ' mail.example.com ',
    imapPort: '143',
    smtpHost: ' smtp.example.com',
    smtpPort: '587',
    imapUsername: ' me ',
    smtpUsername: '   ',
  };
  test.each([
    ['gmail', { host: 'imap.gmail.com', port: 993, smtpHost: 'smtp.gmail.com', smtpPort: 465 }],
    ['kakao', { host: 'imap.kakao.com', port: 993, smtpHost: 'smtp.kakao.com', smtpPort: 465 }],
    ['imap', { host: 'mail.example.com', port: 143, smtpHost: 'smtp.example.com', smtpPort: 587, username: 'me' }],
  ] as const)('%s: fixed servers for the presets even after typed hosts; a blank login name is left out', (service, settings) => {
    expect(connectRequest(service, typed)).toEqual({ email: 'me@example.com', password: ' secret ', settings });
  });
});

describe('ConnectAccountForm', () => {
  test.each([
    ['me@KAKAO.COM', '카카오', '카카오메일 연결'],
    ['me@gmail.com', 'Gmail', 'Gmail 연결'],
    ['', 'Gmail', 'Gmail 연결'],
  ])('default address %j preselects %s', (address, pressed, submit) => {
    render(<ConnectAccountForm defaultEmail={address} />);
    expect(screen.getByRole('button', { name: pressed })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByRole('button', { name: submit })).toBeInTheDocument();
  });

  test('switching from IMAP to Gmail sends Gmail\'s servers; the typed hosts stay in the form', async () => {
    const user = userEvent.setup();
    fakeShell(session);
    const daemon = fakeDaemon(() => ({ status: 200, json: { email: 'me@gmail.com', synced: false, reason: 'offline' } }));
    render(<ConnectAccountForm defaultEmail="me@gmail.com" />);
    await user.click(screen.getByRole('button', { name: '직접 연결(IMAP/SMTP)' }));
    expect(screen.getByLabelText('비밀번호 또는 앱 비밀번호')).toHaveAttribute('placeholder', '메일 계정 비밀번호');
    await user.type(screen.getByLabelText('IMAP 서버'), 'imap.typed.example');
    await user.type(screen.getByLabelText('SMTP 서버'), 'smtp.typed.example');
    await user.click(screen.getByRole('button', { name: 'Gmail' }));
    expect(screen.queryByLabelText('IMAP 서버')).not.toBeInTheDocument();
    await user.type(screen.getByLabelText('앱 비밀번호'), 'abcd efgh');
    await user.click(screen.getByRole('button', { name: 'Gmail 연결' }));
    await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(true));
    expect(daemon.requests[0].body).toEqual({
      email: 'me@gmail.com',
      password: 'abcd efgh',
      host: 'imap.gmail.com',
      port: 993,
      smtpHost: 'smtp.gmail.com',
      smtpPort: 465,
    });
    await user.click(screen.getByRole('button', { name: '직접 연결(IMAP/SMTP)' }));
    expect(screen.getByLabelText('IMAP 서버')).toHaveValue('imap.typed.example');
  });

  test('a refusal shows the daemon\'s words, keeps the values, and switching service clears it', async () => {
    const user = userEvent.setup();
    fakeShell(session);
    fakeDaemon(() => ({ status: 401, json: { error: '앱 비밀번호가 올바르지 않습니다' } }));
    render(<ConnectAccountForm defaultEmail="me@kakao.com" />);
    await user.type(screen.getByLabelText('앱 비밀번호'), 'wrong');
    await user.click(screen.getByRole('button', { name: '카카오메일 연결' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('앱 비밀번호가 올바르지 않습니다');
    expect(screen.getByLabelText('앱 비밀번호')).toHaveValue('wrong');
    expect(useAuthStore.getState().client).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Gmail' }));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  test.each([
    ['an unreachable daemon', () => Promise.reject(new TypeError('Failed to fetch')), '메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.'],
    ['a shell refusal without words', () => Promise.reject(undefined), '메일 계정 요청을 처리하지 못했습니다. 다시 시도하세요.'],
  ])('%s gives a sentence, never a raw error', async (_n, sessionAnswer, text) => {
    const user = userEvent.setup();
    fakeShell({ ...session, gui_session: sessionAnswer });
    render(<ConnectAccountForm defaultEmail="me@gmail.com" />);
    await user.type(screen.getByLabelText('앱 비밀번호'), 'pw');
    await user.click(screen.getByRole('button', { name: 'Gmail 연결' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
  });

  test('while connecting the fields are disabled and a second submit sends nothing', async () => {
    const user = userEvent.setup();
    const pending = deferred();
    const shell = fakeShell({ ...session, gui_session: () => pending.promise });
    render(<ConnectAccountForm defaultEmail="me@gmail.com" />);
    await user.type(screen.getByLabelText('앱 비밀번호'), 'pw');
    await user.click(screen.getByRole('button', { name: 'Gmail 연결' }));
    expect(screen.getByRole('button', { name: /연결 중…/ })).toBeDisabled();
    expect(screen.getByLabelText('이메일')).toBeDisabled();
    fireEvent.submit(screen.getByLabelText('이메일').closest('form')!);
    expect(shell.count('gui_session')).toBe(1);
    await act(async () => pending.reject('stop'));
  });
});

describe('AccountSyncNotice', () => {
  const sync = (message: string, warning: boolean) =>
    act(() => {
      window.dispatchEvent(new CustomEvent(ACCOUNT_SYNC_EVENT, { detail: { message, warning } }));
    });

  test('the start-up warning, retry and close; a later event replaces it even after closing', async () => {
    const onRetry = vi.fn();
    render(<AccountSyncNotice initialMessage="동기화 경고" onRetry={onRetry} />);
    const bar = screen.getByTestId('mail-account-sync-notice');
    expect(bar).toHaveAttribute('role', 'alert');
    fireEvent.click(within(bar).getByRole('button', { name: '다시 동기화' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: '동기화 알림 닫기' }));
    expect(screen.queryByTestId('mail-account-sync-notice')).not.toBeInTheDocument();
    sync('연결됨', false);
    expect(screen.getByRole('status')).toHaveTextContent('연결됨');
    expect(screen.queryByRole('button', { name: '다시 동기화' })).not.toBeInTheDocument();
    sync('두 번째', true);
    expect(screen.getByRole('alert')).toHaveTextContent('두 번째');
    expect(screen.queryByText('연결됨')).not.toBeInTheDocument();
  });

  test('nothing without a message; an event without a message text is ignored', () => {
    render(<AccountSyncNotice onRetry={() => {}} />);
    expect(screen.queryByTestId('mail-account-sync-notice')).not.toBeInTheDocument();
    act(() => {
      window.dispatchEvent(new CustomEvent(ACCOUNT_SYNC_EVENT, { detail: { warning: true } }));
    });
    expect(screen.queryByTestId('mail-account-sync-notice')).not.toBeInTheDocument();
  });
});

describe('LegacyAccountImport', () => {
  test('shows nothing when the daemon offers nothing', async () => {
    fakeShell(session);
    const daemon = fakeDaemon(() => ({ status: 200, json: { accounts: [] } }));
    const { container } = render(<LegacyAccountImport identity={ALICE} />);
    await waitFor(() => expect(daemon.requests).toHaveLength(1));
    expect(container).toBeEmptyDOMElement();
  });

  test('lists the accounts, imports the selection for this owner and reloads', async () => {
    const user = userEvent.setup();
    fakeShell({ ...session, pavo_identity: ALICE });
    const daemon = fakeDaemon((r) =>
      r.method === 'GET' ? { status: 200, json: { accounts: [{ email: 'old@kakao.com', provider: 'kakao' }, { email: 'x@y.kr', provider: '' }] } } : { status: 200, json: { imported: 1 } },
    );
    const reloads = vi.fn();
    window.addEventListener(AUTH_CHANGED_EVENT, reloads);
    render(<LegacyAccountImport identity={ALICE} />);
    const panel = await screen.findByRole('region', { name: '이전 메일 계정 복구' });
    expect(within(panel).getByRole('heading', { name: '기존 로컬 메일 계정을 발견했습니다' })).toBeInTheDocument();
    expect(panel).toHaveTextContent(`현재 PAVO 계정 ${ALICE.email}에 연결합니다.`);
    const button = within(panel).getByRole('button', { name: '선택 계정 가져오기' });
    expect(button).toBeDisabled();
    await user.click(within(panel).getByRole('checkbox', { name: 'old@kakao.com (kakao)' }));
    expect(within(panel).getByRole('checkbox', { name: 'x@y.kr' })).not.toBeChecked();
    await user.click(button);
    await waitFor(() => expect(reloads).toHaveBeenCalledTimes(1));
    expect(daemon.requests[1].body).toEqual({ emails: ['old@kakao.com'], expectedOwner: ALICE.sub });
    window.removeEventListener(AUTH_CHANGED_EVENT, reloads);
  });

  test('an identity change fails the import before any daemon request; the button offers a re-import', async () => {
    const user = userEvent.setup();
    fakeShell({ ...session, pavo_identity: BOB });
    const daemon = fakeDaemon(() => ({ status: 200, json: { accounts: [{ email: 'old@kakao.com', provider: 'kakao' }] } }));
    render(<LegacyAccountImport identity={ALICE} />);
    await user.click(await screen.findByRole('checkbox', { name: 'old@kakao.com (kakao)' }));
    await user.click(screen.getByRole('button', { name: '선택 계정 가져오기' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(
      '선택한 계정을 가져오지 못했습니다. PAVO 로그인 계정이 변경되었습니다. 화면을 새로고침한 뒤 다시 시도해 주세요.',
    );
    expect(screen.getByRole('button', { name: '선택 계정 다시 가져오기' })).toBeEnabled();
    expect(daemon.requests.map((r) => r.method)).toEqual(['GET']);
  });

  test('an unreachable daemon is a sentence, not the browser\'s network error', async () => {
    fakeShell(session);
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))));
    render(<LegacyAccountImport identity={ALICE} />);
    expect(await screen.findByRole('alert')).toHaveTextContent(
      '기존 로컬 계정을 확인하지 못했습니다. 메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.',
    );
    expect(screen.queryByText(/Failed to fetch/)).not.toBeInTheDocument();
  });

  test('a load failure offers "다시 확인", which loads again', async () => {
    const user = userEvent.setup();
    fakeShell(session);
    let fail = true;
    fakeDaemon(() => (fail ? { status: 503, json: { error: '데몬 준비 중' } } : { status: 200, json: { accounts: [{ email: 'a@b.kr', provider: 'imap' }] } }));
    render(<LegacyAccountImport identity={ALICE} />);
    expect(await screen.findByRole('alert')).toHaveTextContent('기존 로컬 계정을 확인하지 못했습니다. 데몬 준비 중');
    fail = false;
    await user.click(screen.getByRole('button', { name: '다시 확인' }));
    expect(await screen.findByRole('checkbox', { name: 'a@b.kr (imap)' })).toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});
