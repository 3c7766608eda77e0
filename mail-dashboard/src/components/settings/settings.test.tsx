import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { getPath, setPath } from '../../../../web/src/shims/next-navigation';
import type { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import type { Identity } from '../../lib/local-http-mail-map';
import { toolResult } from '../../lib/local-http-mail-tools';
import { useAuthStore } from '../../stores/auth-store';
import { useEmailStore } from '../../stores/email-store';
import { DEFAULT_SETTINGS, useSettingsStore } from '../../stores/settings-store';
import { useThemeStore } from '../../stores/theme-store';
import { AccountSettings } from './account-settings';
import { AdvancedSettings } from './advanced-settings';
import { SettingsPage } from './settings-page';
import { exportFileName } from './settings-logic';

beforeEach(() => {
  useSettingsStore.getState().resetToDefaults();
  setPath('/ko/settings');
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  useAuthStore.setState({ client: null, username: null, serverUrl: null });
});

describe('SettingsPage', () => {
  it('starts on appearance, switches tabs, goes back to mail and shows the empty-inbox page for accounts while disconnected', async () => {
    const user = userEvent.setup();
    render(<SettingsPage disconnectedAccountContent={<p>empty inbox</p>} />);
    expect(screen.getByRole('region', { name: '화면 설정' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '이메일 동작' }));
    expect(screen.getByRole('region', { name: '이메일 동작' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '계정' }));
    expect(screen.getByText('empty inbox')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '메일로 돌아가기' }));
    expect(getPath()).toBe('/ko');
  });

  it('writes each row with the right type; drop-downs show the stored value', async () => {
    const user = userEvent.setup();
    render(<SettingsPage />);
    await user.click(screen.getByRole('button', { name: '다크' }));
    expect(useThemeStore.getState().theme).toBe('dark');
    await user.click(screen.getByRole('button', { name: '크게' }));
    await user.click(screen.getByRole('button', { name: '넓게' }));
    await user.click(screen.getByRole('switch', { name: '애니메이션 활성화' }));
    expect(useSettingsStore.getState()).toMatchObject({ fontSize: 'large', listDensity: 'comfortable', animationsEnabled: false });
    expect(screen.getByRole('button', { name: '크게' })).toHaveAttribute('aria-pressed', 'true');

    await user.click(screen.getByRole('button', { name: '이메일 동작' }));
    await user.selectOptions(screen.getByRole('combobox', { name: '읽음으로 표시' }), '3초 후');
    await user.selectOptions(screen.getByRole('combobox', { name: '페이지당 이메일 수' }), '100개');
    await user.selectOptions(screen.getByRole('combobox', { name: '삭제 동작' }), '영구 삭제');
    await user.selectOptions(screen.getByRole('combobox', { name: '외부 콘텐츠' }), '항상 차단');
    await user.click(screen.getByRole('switch', { name: '미리보기 텍스트 표시' }));
    const s = useSettingsStore.getState();
    expect(s.markAsReadDelay).toBe(3000);
    expect(s.emailsPerPage).toBe(100);
    expect(s).toMatchObject({ deleteAction: 'permanent', externalContentPolicy: 'block', showPreview: false });
    expect(screen.getByRole('combobox', { name: '읽음으로 표시' })).toHaveValue('3000');
    act(() => useSettingsStore.getState().updateSetting('markAsReadDelay', -1));
    expect(screen.getByRole('combobox', { name: '읽음으로 표시' })).toHaveDisplayValue('안함');
  });
});

describe('AdvancedSettings', () => {
  it('names the export after the UTC date', () => {
    expect(exportFileName(new Date('2026-03-02T23:30:00Z'))).toBe('webmail-settings-2026-03-02.json');
    expect(exportFileName(new Date('2026-03-02T00:10:00+09:00'))).toBe('webmail-settings-2026-03-01.json');
  });

  it('exports the settings as a JSON download through a link that is removed again', () => {
    const clicked: { name: string; type: string; attached: boolean }[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ name: this.download, type: '', attached: document.body.contains(this) });
    });
    const created = vi.fn((_blob: Blob) => 'blob:settings');
    Object.assign(URL, { createObjectURL: created, revokeObjectURL: vi.fn() });
    render(<AdvancedSettings />);
    fireEvent.click(screen.getByRole('button', { name: '내보내기' }));
    expect(clicked).toEqual([{ name: exportFileName(), type: '', attached: true }]);
    expect(document.querySelector('a[download]')).toBeNull();
    expect(created.mock.calls[0][0].type).toBe('application/json');
  });

  it.each([
    ['{"fontSize":"small"}', '설정을 성공적으로 가져왔습니다', 'small'],
    ['not json', '설정을 가져오는데 실패했습니다', 'medium'],
  ])('imports %s and alerts', async (text, alertText, fontSize) => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const user = userEvent.setup();
    render(<AdvancedSettings />);
    const input = screen.getByLabelText('설정 가져오기') as HTMLInputElement;
    expect(input).toHaveAttribute('accept', 'application/json,.json');
    await user.upload(input, new File([text], 'settings.json', { type: 'application/json' }));
    await vi.waitFor(() => expect(alert).toHaveBeenCalledWith(alertText));
    expect(useSettingsStore.getState().fontSize).toBe(fontSize);
  });

  it('reset asks once more; the question expires after 5 s; two clicks reset and alert', () => {
    vi.useFakeTimers();
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    useSettingsStore.getState().updateSetting('fontSize', 'large');
    render(<AdvancedSettings />);
    fireEvent.click(screen.getByRole('button', { name: '초기화' }));
    expect(screen.getByRole('button', { name: '예' })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(5_000));
    expect(screen.getByRole('button', { name: '초기화' })).toBeInTheDocument();
    expect(useSettingsStore.getState().fontSize).toBe('large');
    fireEvent.click(screen.getByRole('button', { name: '초기화' }));
    act(() => vi.advanceTimersByTime(4_000));
    fireEvent.click(screen.getByRole('button', { name: '예' }));
    expect(useSettingsStore.getState().fontSize).toBe(DEFAULT_SETTINGS.fontSize);
    expect(alert).toHaveBeenCalledWith('설정이 저장되었습니다');
    expect(screen.getByRole('button', { name: '초기화' })).toBeInTheDocument();
  });
});

describe('AccountSettings', () => {
  const accounts: Identity[] = [
    { id: 'k', email: 'me@kakao.com', name: '', provider: 'kakao', synced: false, mayDelete: true },
    { id: 'n', email: 'me@naver.com', name: 'Naver Me', provider: 'naver', synced: true, mayDelete: false },
    { id: 'o', email: 'x@other.com', name: '', mayDelete: true },
  ];

  function fakeClient(tools: Record<string, (args: Record<string, unknown>) => unknown>) {
    const calls: [string, Record<string, unknown>][] = [];
    const callTool = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      const tool = tools[name];
      if (!tool) throw new Error(`no ${name}`);
      return tool(args);
    });
    const client = { callTool } as unknown as LocalHttpMailBackend;
    useAuthStore.setState({ client, username: 'me@pavo.kr', serverUrl: 'http://127.0.0.1:9854' });
    useEmailStore.setState({ fetchMailboxes: vi.fn(async () => {}), fetchIdentities: vi.fn(async () => {}) });
    return calls;
  }

  it('lists the accounts with their state; synced has no upload button, no mayDelete no remove button', async () => {
    fakeClient({ get_identities: () => toolResult('', accounts) });
    render(<AccountSettings />);
    expect(screen.getByText('me@pavo.kr')).toBeInTheDocument();
    const states = await screen.findAllByTestId('mail-account-state');
    expect(states.map((s) => s.textContent)).toEqual(['이 기기에만 저장됨', 'PAVO 계정에 동기화됨', 'PAVO 계정 동기화 상태 확인 필요']);
    expect(screen.getByText('me', { selector: 'div' })).toBeInTheDocument();
    expect(screen.getAllByTestId('mail-account-upload-button').map((b) => b.getAttribute('aria-label'))).toEqual(['me@kakao.com PAVO 계정에 올리기', 'x@other.com PAVO 계정에 올리기']);
    expect(screen.queryByRole('button', { name: 'me@naver.com 연결 해제' })).toBeNull();
  });

  it('while an upload runs every account button is disabled; the result is shown afterwards', async () => {
    let finish!: (v: unknown) => void;
    fakeClient({
      get_identities: () => toolResult('', accounts),
      mail_account_ops: () => new Promise((r) => (finish = r)),
    });
    render(<AccountSettings />);
    const [upload] = await screen.findAllByTestId('mail-account-upload-button');
    fireEvent.click(upload);
    expect(upload).toHaveTextContent('올리는 중…');
    expect(screen.getByTestId('mail-account-sync-button')).toBeDisabled();
    for (const b of screen.getAllByTestId('mail-account-upload-button')) expect(b).toBeDisabled();
    expect(screen.getByRole('button', { name: 'x@other.com 연결 해제' })).toBeDisabled();
    await act(async () => finish(toolResult('', { email: 'me@kakao.com', synced: true })));
    expect(await screen.findByRole('status')).toHaveTextContent('me@kakao.com 연결됨 · PAVO 계정에 암호화해 저장했습니다.');
    expect(screen.getByTestId('mail-account-sync-button')).toBeEnabled();
  });

  it('while a sync runs, Connect waits for it too; the server line shows the address in use', async () => {
    let finish!: (v: unknown) => void;
    const calls = fakeClient({
      get_identities: () => toolResult('', accounts),
      mail_account_ops: () => new Promise((r) => (finish = r)),
      add_external_account: () => toolResult('configured', { success: true }),
    });
    useAuthStore.setState({ serverUrl: 'http://127.0.0.1:19854' });
    const user = userEvent.setup();
    render(<AccountSettings />);
    expect(screen.getByText('http://127.0.0.1:19854')).toBeInTheDocument();
    const f = within(await openForm(user));
    await user.type(f.getByLabelText('Email Address'), 'me@naver.com');
    await user.type(f.getByLabelText('App Password'), 'p');
    fireEvent.click(screen.getByTestId('mail-account-sync-button'));
    const connect = f.getByRole('button', { name: 'Connect' });
    expect(connect).toBeDisabled();
    await user.click(connect);
    expect(calls.filter(([n]) => n === 'add_external_account')).toEqual([]);
    await act(async () => finish(toolResult('', { synced: true })));
    expect(connect).toBeEnabled();
  });

  it('a failed listing warns; a failed sync says so', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeClient({ mail_account_ops: () => Promise.reject(new Error('daemon down')) });
    render(<AccountSettings />);
    expect(await screen.findByRole('alert')).toHaveTextContent('연결된 메일 계정을 확인하지 못했습니다. 다시 동기화하세요.');
    fireEvent.click(screen.getByTestId('mail-account-sync-button'));
    await vi.waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('PAVO 계정 동기화를 완료하지 못했습니다. daemon down'));
  });

  it('removes an account after confirmation only', async () => {
    const calls = fakeClient({ get_identities: () => toolResult('', accounts), remove_external_account: () => toolResult('', { email: 'x@other.com', vaultRemoved: true, success: true }) });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    render(<AccountSettings />);
    const remove = await screen.findByRole('button', { name: 'x@other.com 연결 해제' });
    fireEvent.click(remove);
    expect(confirm).toHaveBeenCalledWith('x@other.com 연결을 해제할까요?');
    fireEvent.click(remove);
    expect(await screen.findByRole('status')).toHaveTextContent('x@other.com 연결을 이 기기와 PAVO 계정에서 해제했습니다.');
    expect(calls.filter(([n]) => n === 'remove_external_account')).toEqual([['remove_external_account', { email: 'x@other.com' }]]);
  });

  async function openForm(user: ReturnType<typeof userEvent.setup>) {
    await user.click(screen.getByRole('button', { name: '다른 제공자 (네이버 IMAP) →' }));
    return screen.getByRole('form', { name: 'IMAP 연결' });
  }

  it.each([
    ['naver, whatever the fields show', 'naver', {}, { host: 'imap.naver.com', port: 993, smtpHost: 'smtp.naver.com', smtpPort: 465 }],
    ['other with port abc', 'other', { 'IMAP Host': 'mail.example.org', Port: 'abc' }, { host: 'mail.example.org', port: 993, smtpHost: 'smtp.kakao.com', smtpPort: 465 }],
    ['other with an empty SMTP port', 'other', { 'IMAP Host': 'mail.example.org', Port: '143', 'SMTP Port': '' }, { host: 'mail.example.org', port: 143, smtpHost: 'smtp.kakao.com' }],
  ])('connect: %s', async (_name, provider, typed, servers) => {
    const calls = fakeClient({ get_identities: () => toolResult('', []), add_external_account: (a) => toolResult('configured', { email: a.email, synced: false, success: true }) });
    const user = userEvent.setup();
    render(<AccountSettings />);
    const form = await openForm(user);
    const f = within(form);
    await user.selectOptions(f.getByLabelText('Email Provider'), provider);
    const [imapPort, smtpPort] = f.getAllByLabelText('Port');
    if (provider === 'naver') {
      expect(f.getByLabelText('IMAP Host')).toHaveAttribute('readonly');
      expect(imapPort).toHaveAttribute('readonly');
    }
    for (const [label, value] of Object.entries(typed)) {
      const input = label === 'Port' ? imapPort : label === 'SMTP Port' ? smtpPort : f.getByLabelText(label);
      await user.clear(input);
      if (value) await user.type(input, value);
    }
    await user.type(f.getByLabelText('Email Address'), 'me@example.org');
    await user.type(f.getByLabelText('App Password'), 'app-pass');
    await user.click(f.getByRole('button', { name: 'Connect' }));
    await vi.waitFor(() => expect(screen.queryByRole('form')).toBeNull());
    expect(calls.find(([n]) => n === 'add_external_account')?.[1]).toEqual({ email: 'me@example.org', password: 'app-pass', tls: true, ...servers });
    expect(screen.getByRole('alert')).toHaveTextContent('me@example.org 연결됨 · 이 기기에만 저장됨.');
  });

  it('corrects "@kaokao" for Kakao, and tells a refused connection', async () => {
    fakeClient({ get_identities: () => toolResult('', []), add_external_account: () => toolResult('nope', { success: false }) });
    const user = userEvent.setup();
    render(<AccountSettings />);
    await user.click(screen.getByRole('button', { name: /카카오 IMAP/ }));
    const f = within(screen.getByRole('form', { name: 'IMAP 연결' }));
    expect(f.getByLabelText('IMAP Host')).toHaveValue('imap.kakao.com');
    await user.type(f.getByLabelText('Email Address'), 'me@kaokao.com');
    expect(f.getByLabelText('Email Address')).toHaveValue('me@kakao.com');
    await user.type(f.getByLabelText('App Password'), 'p');
    await user.click(f.getByRole('button', { name: 'Connect' }));
    expect(await f.findByText('연결 실패. 앱 비밀번호와 IMAP 사용함을 확인하세요.')).toBeInTheDocument();
  });
});
