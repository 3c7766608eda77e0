import { cleanup, fireEvent, render, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { emailRecord } from '../testing/records';
import { useKeyboardShortcuts, type KeyboardShortcutHandlers, type ShortcutHandlerName } from './use-keyboard-shortcuts';

const NAMES: ShortcutHandlerName[] = [
  'onNextEmail', 'onPreviousEmail', 'onOpenEmail', 'onCloseEmail', 'onDeselectAll', 'onSelectAll', 'onReply',
  'onReplyAll', 'onForward', 'onToggleStar', 'onArchive', 'onSpam', 'onDelete', 'onMarkAsUnread', 'onMarkAsRead',
  'onCompose', 'onFocusSearch', 'onShowHelp', 'onRefresh', 'onToggleThreadExpansion',
];

function spies(): Required<KeyboardShortcutHandlers> {
  return Object.fromEntries(NAMES.map((n) => [n, vi.fn()])) as unknown as Required<KeyboardShortcutHandlers>;
}

function called(h: Required<KeyboardShortcutHandlers>): string[] {
  return NAMES.filter((n) => (h[n] as ReturnType<typeof vi.fn>).mock.calls.length > 0);
}

/** Dispatches a key press on the body and says whether its default action was prevented. */
function press(init: KeyboardEventInit, target: EventTarget = document.body): boolean {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, composed: true, ...init });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

const emails = [emailRecord('m1'), emailRecord('m2')];

afterEach(cleanup);

describe('useKeyboardShortcuts', () => {
  // key press, a shown message or not → handlers called, default prevented
  it.each<[string, KeyboardEventInit, boolean, string[], boolean]>([
    ['j', { key: 'j' }, false, ['onNextEmail'], true],
    ['ArrowDown', { key: 'ArrowDown' }, false, ['onNextEmail'], true],
    ['k', { key: 'k' }, false, ['onPreviousEmail'], true],
    ['ArrowUp', { key: 'ArrowUp' }, true, ['onPreviousEmail'], true],
    ['Enter with a message', { key: 'Enter' }, true, ['onOpenEmail'], true],
    ['o without a message', { key: 'o' }, false, [], false],
    ['Escape', { key: 'Escape' }, false, ['onCloseEmail', 'onDeselectAll'], true],
    ['r', { key: 'r' }, true, ['onReply'], true],
    ['Shift+R', { key: 'R', shiftKey: true }, true, ['onReplyAll'], true],
    ['a', { key: 'a' }, true, ['onReplyAll'], true],
    ['f', { key: 'f' }, true, ['onForward'], true],
    ['s', { key: 's' }, true, ['onToggleStar'], true],
    ['e with a message', { key: 'e' }, true, ['onArchive'], true],
    ['e without a message', { key: 'e' }, false, [], false],
    ['!', { key: '!', shiftKey: true }, true, ['onSpam'], true],
    ['#', { key: '#', shiftKey: true }, true, ['onDelete'], true],
    ['Delete', { key: 'Delete' }, true, ['onDelete'], true],
    ['Backspace', { key: 'Backspace' }, true, ['onDelete'], true],
    ['u', { key: 'u' }, true, ['onMarkAsUnread'], true],
    ['Shift+I', { key: 'I', shiftKey: true }, true, ['onMarkAsRead'], true],
    ['i without Shift', { key: 'i' }, true, [], false],
    ['c', { key: 'c' }, false, ['onCompose'], true],
    ['/', { key: '/' }, false, ['onFocusSearch'], true],
    ['?', { key: '?', shiftKey: true }, false, ['onShowHelp'], true],
    ['Shift+G', { key: 'G', shiftKey: true }, false, ['onRefresh'], true],
    ['g without Shift', { key: 'g' }, false, [], false],
    ['x with a message', { key: 'x' }, true, ['onToggleThreadExpansion'], true],
    ['Ctrl+A', { key: 'a', ctrlKey: true }, false, ['onSelectAll'], true],
    ['Meta+A', { key: 'a', metaKey: true }, true, ['onSelectAll'], true],
    ['Ctrl+R', { key: 'r', ctrlKey: true }, true, [], false],
    ['Alt+j', { key: 'j', altKey: true }, false, [], false],
    ['an unknown key', { key: 'z' }, true, [], false],
    // Korean layout: the key value is a Hangul letter, the physical key decides.
    ['ㅓ on KeyJ', { key: 'ㅓ', code: 'KeyJ' }, false, ['onNextEmail'], true],
    ['ㄱ on KeyR with Shift (ㄲ)', { key: 'ㄲ', code: 'KeyR', shiftKey: true }, true, ['onReplyAll'], true],
    ['ㅁ on KeyA with Ctrl', { key: 'ㅁ', code: 'KeyA', ctrlKey: true }, false, ['onSelectAll'], true],
    ['ㄷ on KeyE', { key: 'ㄷ', code: 'KeyE' }, true, ['onArchive'], true],
    ['ㅊ on KeyC', { key: 'ㅊ', code: 'KeyC' }, false, ['onCompose'], true],
    // A press that is part of an input method's composition belongs to it.
    ['j while composing', { key: 'j', isComposing: true }, false, [], false],
    ['Process key', { key: 'Process', code: 'KeyJ' }, false, [], false],
  ])('%s', (_name, init, shown, expected, prevented) => {
    const handlers = spies();
    renderHook(() => useKeyboardShortcuts({ emails, selectedEmailId: shown ? 'm1' : null, handlers }));
    expect(press(init)).toBe(prevented);
    expect(called(handlers)).toEqual(expected);
  });

  it('prevents the default action of a row whose handler is missing', () => {
    renderHook(() => useKeyboardShortcuts({ emails, selectedEmailId: 'm1', handlers: {} }));
    expect(press({ key: 'x' })).toBe(true);
  });

  it('leaves keys typed into a field, a text area or editable content alone', () => {
    const handlers = spies();
    const { container } = render(
      <div>
        <input aria-label="search" />
        <textarea aria-label="body" />
        <div contentEditable suppressContentEditableWarning>
          text
        </div>
      </div>,
    );
    renderHook(() => useKeyboardShortcuts({ emails, selectedEmailId: 'm1', handlers }));
    for (const el of container.querySelectorAll('input, textarea, [contenteditable]')) {
      // jsdom does not compute isContentEditable; mark it the way a browser reports it.
      if (el.hasAttribute('contenteditable')) Object.defineProperty(el, 'isContentEditable', { value: true });
      expect(press({ key: 'e' }, el)).toBe(false);
    }
    expect(called(handlers)).toEqual([]);
  });

  it('acts only on presses inside its scope, with the latest handlers, and not while disabled', () => {
    const scope = document.createElement('div');
    const outside = document.createElement('div');
    document.body.append(scope, outside);
    const first = spies();
    const second = spies();
    const { rerender } = renderHook((p: { h: KeyboardShortcutHandlers; enabled: boolean }) =>
      useKeyboardShortcuts({ enabled: p.enabled, scope, emails, selectedEmailId: null, handlers: p.h }),
    { initialProps: { h: first, enabled: true } });
    press({ key: 'c' }, outside);
    rerender({ h: second, enabled: true });
    press({ key: 'c' }, scope);
    rerender({ h: second, enabled: false });
    press({ key: 'j' }, scope);
    expect(called(first)).toEqual([]);
    expect(called(second)).toEqual(['onCompose']);
    scope.remove();
    outside.remove();
  });

  it('fires from a real key event dispatched through Testing Library', () => {
    const handlers = spies();
    renderHook(() => useKeyboardShortcuts({ emails, selectedEmailId: null, handlers }));
    fireEvent.keyDown(document.body, { key: '/' });
    expect(handlers.onFocusSearch).toHaveBeenCalledTimes(1);
  });
});
