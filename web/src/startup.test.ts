import { describe, expect, test, vi } from 'vitest';
import { loadStartup } from './startup';

describe('loadStartup', () => {
  test.each([null, undefined, {}])('without an identity (%j) no backend is made', async (answer) => {
    const makeBackend = vi.fn();
    expect(await loadStartup({ getIdentity: async () => answer, makeBackend })).toEqual({ identity: null, backend: null, mailbox: null });
    expect(makeBackend).not.toHaveBeenCalled();
  });

  test.each([
    [[{ email: 'a@x.kr' }, { email: 'b@x.kr' }], 'a@x.kr'],
    [[], null],
  ])('with an identity the mailbox is the first account (%j)', async (accounts, mailbox) => {
    const backend = { listAccounts: vi.fn(async () => accounts) };
    const identity = { sub: 's', email: 'me@pavo.test' };
    expect(await loadStartup({ getIdentity: async () => identity, makeBackend: async () => backend })).toEqual({ identity, backend, mailbox });
  });
});
