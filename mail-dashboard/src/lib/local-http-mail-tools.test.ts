import { describe, expect, it } from 'vitest';
import { accountErrorText, accountResultMessage, callTool } from './local-http-mail-tools';
import { LocalHttpMailBackend } from './local-http-mail-backend';

describe('accountResultMessage', () => {
  it.each([
    ['not an object', 'nope', '메일 연결 결과를 확인하지 못했습니다. 설정에서 동기화 상태를 확인하세요.', true],
    ['an array', [], '메일 연결 결과를 확인하지 못했습니다. 설정에서 동기화 상태를 확인하세요.', true],
    ['not synced, with reason', { email: 'a@b.kr', synced: false, reason: 'vault offline' }, 'a@b.kr 연결됨 · 이 기기에만 저장됨. PAVO 계정에 올리지 못했습니다 (vault offline). 설정에서 다시 올릴 수 있습니다.', true],
    ['synced', { email: 'a@b.kr', synced: true }, 'a@b.kr 연결됨 · PAVO 계정에 암호화해 저장했습니다. 같은 PAVO 계정으로 로그인한 다른 기기에서 받을 수 있습니다.', false],
    ['vault not cleaned, no account', { vaultRemoved: false }, '메일 계정 연결을 이 기기에서 해제했습니다. PAVO 계정에서는 아직 삭제하지 못했습니다. 다음 동기화 때 다시 시도합니다.', true],
    ['vault cleaned', { email: 'a@b.kr', vaultRemoved: true }, 'a@b.kr 연결을 이 기기와 PAVO 계정에서 해제했습니다. 다른 기기에서도 다음 동기화 때 해제됩니다.', false],
    ['message only', { message: '동기화 완료' }, '동기화 완료', false],
    ['message with unfinished sync', { message: '동기화 중', sync: { unfinished: 2 } }, '동기화 중', true],
    ['message with failures', { message: '일부 실패', failed: ['x'] }, '일부 실패', true],
    ['blank message', { email: 'a@b.kr', message: '  ' }, 'a@b.kr 연결됨 · PAVO 계정 동기화 상태를 확인하지 못했습니다. 설정에서 다시 동기화하세요.', true],
  ])('%s', (_name, result, message, warning) => {
    expect(accountResultMessage(result)).toEqual({ message, warning });
  });
});

describe('accountErrorText', () => {
  it.each([
    [{ error: 'bad password' }, 'bad password'],
    [{ error: { message: 'server down' } }, 'server down'],
    [{ error: 5, message: 'plain' }, 'plain'],
    [null, '메일 계정 요청을 처리하지 못했습니다. 다시 시도하세요.'],
  ])('%j', (reply, text) => {
    expect(accountErrorText(reply)).toBe(text);
  });
});

describe('callTool', () => {
  const client = new LocalHttpMailBackend({ baseUrl: 'http://127.0.0.1:9' });
  it('answers the contact search with nothing and refuses unknown tools', async () => {
    expect(await callTool(client, 'search_contacts', { query: 'a' })).toEqual({ content: [{ type: 'text', text: '[]' }], _meta: { structuredContent: [] } });
    await expect(callTool(client, 'mail_account_ops', { action: 'purge' })).rejects.toThrow('unsupported local mail tool mail_account_ops');
    await expect(callTool(client, 'send_mail')).rejects.toThrow('unsupported local mail tool send_mail');
  });
});
