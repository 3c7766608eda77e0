import { describe, expect, it } from 'vitest';
import { formatListDate } from './EmailListItem';

// The texts the row showed when each date was formatted on its own.
const reference = (value: string, now: Date) => {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  if (date.toDateString() === now.toDateString()) return date.toLocaleTimeString('ko-KR', { hour: '2-digit', minute: '2-digit' });
  if (now.getTime() - date.getTime() < 604_800_000) return date.toLocaleDateString('ko-KR', { weekday: 'short' });
  return date.toLocaleDateString('ko-KR', { month: 'short', day: 'numeric' });
};

describe('the row date', () => {
  const now = new Date(2026, 11, 12, 14, 30);
  const at = (...parts: [number, number, number, number?, number?]) => new Date(...parts).toISOString();
  it.each([
    ['this morning', at(2026, 11, 12, 0, 5)],
    ['this afternoon', at(2026, 11, 12, 13, 59)],
    ['just before midnight yesterday', at(2026, 11, 11, 23, 59)],
    ['three days ago', at(2026, 11, 9, 8, 0)],
    ['a week less a minute ago', new Date(now.getTime() - 604_800_000 + 60_000).toISOString()],
    ['a week ago', new Date(now.getTime() - 604_800_000).toISOString()],
    ['last year', at(2025, 0, 3, 9, 0)],
    ['later today than now', at(2026, 11, 12, 23, 0)],
    ['tomorrow', at(2026, 11, 13, 9, 0)],
    ['not a date', 'yesterday-ish'],
  ])('%s reads as before', (_, value) => {
    expect(formatListDate(value, now)).toBe(reference(value, now));
  });

  it('gives the same text however many rows ask, and a different one for a different day', () => {
    const value = at(2026, 11, 1, 10, 0);
    const texts = new Set(Array.from({ length: 50 }, () => formatListDate(value, now)));
    expect([...texts]).toEqual([reference(value, now)]);
    expect(formatListDate(at(2026, 10, 30, 10, 0), now)).not.toBe(formatListDate(value, now));
  });
});
