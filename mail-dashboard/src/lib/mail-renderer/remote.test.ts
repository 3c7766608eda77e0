import { describe, expect, it } from 'vitest';
import { isRemoteAddress } from './remote';

describe('isRemoteAddress', () => {
  it.each([
    ['http://x.test/p.png', true],
    ['http://x.test/p.png#a', true],
    ['HTTPS://x.test/p.png#', true],
    ['//x.test/p.png#a', true],
    ['p.png#a', true],
    [' \thttp://x.test/a.png', true],
    ['#a', false],
    ['  #a', false],
    ['data:image/png;base64,AA==', false],
    ['cid:logo@x#a', false],
    ['', false],
  ])('%j is remote: %s', (address, remote) => {
    expect(isRemoteAddress(address)).toBe(remote);
  });
});
