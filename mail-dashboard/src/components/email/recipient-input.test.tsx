import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import type { LocalHttpMailBackend } from '../../lib/local-http-mail-backend';
import { useAuthStore } from '../../stores/auth-store';
import { RecipientInput } from './recipient-input';

function Harness({ initial = [] as string[], onList }: { initial?: string[]; onList?: (v: string[]) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <RecipientInput
      label="받는 사람"
      placeholder="받는 사람 추가"
      value={value}
      onChange={(v) => {
        setValue(v);
        onList?.(v);
      }}
    />
  );
}

const field = () => screen.getByRole('combobox', { name: '받는 사람' });
const chips = () => screen.queryAllByRole('button', { name: / 삭제$/ }).map((b) => b.getAttribute('aria-label')!.replace(/ 삭제$/, ''));

afterEach(() => {
  cleanup();
  useAuthStore.setState({ client: null });
  vi.useRealTimers();
});

describe('RecipientInput', () => {
  it('commits typed addresses lower-cased on Tab, once only; the placeholder goes with the first chip', async () => {
    const user = userEvent.setup();
    render(<Harness />);
    expect(field()).toHaveAttribute('placeholder', '받는 사람 추가');
    await user.type(field(), 'Kim@X.com');
    await user.keyboard('{Tab}');
    expect(chips()).toEqual(['kim@x.com']);
    expect(field()).not.toHaveAttribute('placeholder');
    await user.click(field());
    await user.type(field(), 'kim@x.com,');
    expect(chips()).toEqual(['kim@x.com']);
    expect(field()).toHaveValue('');
  });

  it.each([['{Enter}'], [' ']])('%s commits, a text without @ is dropped', async (key) => {
    const user = userEvent.setup();
    render(<Harness />);
    await user.type(field(), `a@x.com${key}`);
    await user.type(field(), `word${key}`);
    expect(chips()).toEqual(['a@x.com']);
    expect(field()).toHaveValue('');
  });

  it('leaving the field commits an address but keeps other text', async () => {
    const user = userEvent.setup();
    render(
      <>
        <Harness />
        <button type="button">elsewhere</button>
      </>,
    );
    await user.type(field(), 'word');
    await user.click(screen.getByText('elsewhere'));
    expect(field()).toHaveValue('word');
    await user.clear(field());
    await user.type(field(), 'b@y.com');
    await user.click(screen.getByText('elsewhere'));
    expect(chips()).toEqual(['b@y.com']);
  });

  it('pasting splits the list and keeps the order; Backspace removes the last chip; a chip button removes it', async () => {
    const user = userEvent.setup();
    const onList = vi.fn();
    render(<Harness initial={['z@z.com']} onList={onList} />);
    await user.click(field());
    await user.paste('a@x.com;b@y.com, word');
    expect(onList).toHaveBeenCalledTimes(1);
    expect(chips()).toEqual(['z@z.com', 'a@x.com', 'b@y.com']);
    await user.keyboard('{Backspace}');
    expect(chips()).toEqual(['z@z.com', 'a@x.com']);
    await user.click(screen.getByRole('button', { name: 'z@z.com 삭제' }));
    expect(chips()).toEqual(['a@x.com']);
  });

  it('searches contacts 300 ms after the last change with two or more characters, and offers them', async () => {
    vi.useFakeTimers();
    const callTool = vi.fn(async () => ({ content: [], _meta: { structuredContent: [{ name: 'Kim Minji', email: 'minji@pavo.kr' }] } }));
    useAuthStore.setState({ client: { callTool } as unknown as LocalHttpMailBackend });
    render(<Harness />);
    fireEvent.change(field(), { target: { value: 'm' } });
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(callTool).not.toHaveBeenCalled();
    fireEvent.change(field(), { target: { value: 'mi' } });
    await act(() => vi.advanceTimersByTimeAsync(200));
    fireEvent.change(field(), { target: { value: 'min' } });
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(callTool).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(callTool).toHaveBeenCalledTimes(1);
    expect(callTool).toHaveBeenCalledWith('search_contacts', { query: 'min' });
    const option = screen.getByRole('option');
    expect(option).toHaveTextContent('Kim Minji');
    fireEvent.click(screen.getByText('minji@pavo.kr'));
    expect(chips()).toEqual(['minji@pavo.kr']);
    expect(screen.queryByRole('option')).toBeNull();
  });

  it('logs a failed search and keeps what it showed', async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const callTool = vi.fn().mockRejectedValue(new Error('offline'));
    useAuthStore.setState({ client: { callTool } as unknown as LocalHttpMailBackend });
    render(<Harness />);
    fireEvent.change(field(), { target: { value: 'abc' } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(error).toHaveBeenCalledWith('Contact search failed:', expect.any(Error));
    error.mockRestore();
  });
});
