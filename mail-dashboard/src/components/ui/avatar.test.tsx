import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { Avatar, avatarInitials } from './avatar';

afterEach(cleanup);

describe('Avatar initials', () => {
  it.each<[string | undefined, string | undefined, string]>([
    ['Minji Kim', undefined, 'MK'],
    ['  ada   byron lovelace ', undefined, 'AL'],
    ['pavo', undefined, 'PA'],
    ['김민지', undefined, '김민'],
    [undefined, 'support@pavo.kr', 'S'],
    ['   ', 'x@y.kr', 'X'],
    [undefined, undefined, '?'],
  ])('name %j, address %j → %s', (name, email, expected) => {
    expect(avatarInitials(name, email)).toBe(expected);
  });

  it('draws the initials when there is no picture', () => {
    render(<Avatar name="Minji Kim" />);
    expect(screen.getByText('MK')).toBeInTheDocument();
  });

  it('keeps two Hangul initials on one line', () => {
    render(<Avatar name="모니" size="sm" />);
    expect(screen.getByText('모니')).toHaveClass('whitespace-nowrap');
  });
});
