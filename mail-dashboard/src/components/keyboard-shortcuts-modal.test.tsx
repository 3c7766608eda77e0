import { act, cleanup, render, renderHook, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useKeyboardShortcuts } from '../hooks/use-keyboard-shortcuts';
import { emailRecord } from '../testing/records';
import { KeyboardShortcutsModal } from './keyboard-shortcuts-modal';

afterEach(cleanup);

function press(key: string, init: KeyboardEventInit = {}) {
  act(() => {
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
  });
}

/** The help beside the shortcut hook, wired the way the mail screen wires them. */
function Screen({ onDelete, onShowHelp }: { onDelete: () => void; onShowHelp: () => void }) {
  const [open, setOpen] = useState(false);
  useKeyboardShortcuts({
    emails: [emailRecord('m1')],
    selectedEmailId: 'm1',
    handlers: {
      onDelete,
      onShowHelp: () => {
        onShowHelp();
        setOpen(true);
      },
    },
  });
  return <KeyboardShortcutsModal isOpen={open} onClose={() => setOpen(false)} />;
}

describe('KeyboardShortcutsModal', () => {
  it('lists 18 rows in four sections, key labels split into caps', () => {
    render(<KeyboardShortcutsModal isOpen onClose={() => undefined} />);
    const dialog = screen.getByRole('dialog', { name: '키보드 단축키' });
    expect(within(dialog).getAllByRole('listitem')).toHaveLength(18);
    for (const name of ['탐색', '이메일 동작', '전역', '스레드']) expect(within(dialog).getByRole('region', { name })).toBeInTheDocument();
    const next = within(dialog).getByText('다음 이메일').closest('li') as HTMLElement;
    expect([...next.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(['j', '↓']);
    expect(within(next).getByText('or')).toBeInTheDocument();
    expect(within(dialog).queryByText('스팸으로 표시')).toBeNull();
    expect(within(dialog).getByText('? 키를 누르면 언제든지 이 도움말을 볼 수 있습니다')).toBeInTheDocument();
  });

  it.each(['Escape', 'a', 'Delete'])('closes on %s', (key) => {
    const onClose = vi.fn();
    render(<KeyboardShortcutsModal isOpen onClose={onClose} />);
    press(key);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes on a mouse press outside the box, not inside it', () => {
    const onClose = vi.fn();
    render(<KeyboardShortcutsModal isOpen onClose={onClose} />);
    act(() => {
      screen.getByText('탐색').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, composed: true }));
    });
    expect(onClose).not.toHaveBeenCalled();
    act(() => {
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, composed: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each(['Delete', '#', 'Backspace'])('a %s that closes the help deletes nothing', (key) => {
    const onDelete = vi.fn();
    const onShowHelp = vi.fn();
    render(<Screen onDelete={onDelete} onShowHelp={onShowHelp} />);
    press('?', { shiftKey: true });
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    press(key, { shiftKey: key === '#' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(onDelete).not.toHaveBeenCalled();
    // With the help closed the same key acts again.
    press(key, { shiftKey: key === '#' });
    expect(onDelete).toHaveBeenCalledTimes(1);
  });

  it('renders nothing while closed and leaves keys alone', () => {
    const { result } = renderHook(() => vi.fn());
    render(<KeyboardShortcutsModal isOpen={false} onClose={result.current} />);
    press('Escape');
    expect(result.current).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
