import { useEffect, useRef } from 'react';
import type { Email } from '../lib/local-http-mail-map';

export interface KeyboardShortcutHandlers {
  onNextEmail?: () => void;
  onPreviousEmail?: () => void;
  onOpenEmail?: () => void;
  onCloseEmail?: () => void;
  onDeselectAll?: () => void;
  onSelectAll?: () => void;
  onReply?: () => void;
  onReplyAll?: () => void;
  onForward?: () => void;
  onToggleStar?: () => void;
  onArchive?: () => void;
  onSpam?: () => void;
  onDelete?: () => void;
  onMarkAsUnread?: () => void;
  onMarkAsRead?: () => void;
  onCompose?: () => void;
  onFocusSearch?: () => void;
  onShowHelp?: () => void;
  onRefresh?: () => void;
  onToggleThreadExpansion?: () => void;
}

export type ShortcutHandlerName = keyof KeyboardShortcutHandlers;

/** The parts of a key press that decide which shortcut applies. */
export interface ShortcutKey {
  key: string;
  code?: string;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  isComposing?: boolean;
}

export interface ShortcutMatch {
  /** Handlers to call, in order; empty when the key only has its default action prevented. */
  handlers: ShortcutHandlerName[];
  preventDefault: boolean;
}

const NONE: ShortcutMatch = { handlers: [], preventDefault: false };

// Hangul letters (jamo, compatibility jamo and syllables): what a Korean layout reports as the key
// value for a letter key.
const HANGUL = /^[\u1100-\u11ff\u3130-\u318f\uac00-\ud7a3]$/;

// Physical keys whose unshifted and shifted characters the shortcuts use, for layouts whose key
// value is not the Latin character.
const CODE_KEYS: Record<string, [string, string]> = {
  Slash: ['/', '?'],
  Digit1: ['1', '!'],
  Digit3: ['3', '#'],
};

/** The lower-cased key value, or the key of the physical position when the layout gave a Hangul letter. */
export function shortcutKeyValue(press: ShortcutKey): string {
  const key = press.key ?? '';
  if (HANGUL.test(key) && press.code) {
    const letter = /^Key([A-Z])$/.exec(press.code);
    if (letter) return letter[1].toLowerCase();
    const punct = CODE_KEYS[press.code];
    if (punct) return press.shiftKey ? punct[1] : punct[0];
  }
  return key.toLowerCase();
}

interface Row {
  needsSelection: boolean;
  handlers: (shift: boolean) => ShortcutHandlerName[];
}

const row = (needsSelection: boolean, ...handlers: ShortcutHandlerName[]): Row => ({ needsSelection, handlers: () => handlers });

const ROWS: Record<string, Row> = {
  j: row(false, 'onNextEmail'),
  arrowdown: row(false, 'onNextEmail'),
  k: row(false, 'onPreviousEmail'),
  arrowup: row(false, 'onPreviousEmail'),
  enter: row(true, 'onOpenEmail'),
  o: row(true, 'onOpenEmail'),
  escape: row(false, 'onCloseEmail', 'onDeselectAll'),
  r: { needsSelection: true, handlers: (shift) => [shift ? 'onReplyAll' : 'onReply'] },
  a: row(true, 'onReplyAll'),
  f: row(true, 'onForward'),
  s: row(true, 'onToggleStar'),
  e: row(true, 'onArchive'),
  '!': row(true, 'onSpam'),
  '#': row(true, 'onDelete'),
  delete: row(true, 'onDelete'),
  backspace: row(true, 'onDelete'),
  u: row(true, 'onMarkAsUnread'),
  c: row(false, 'onCompose'),
  '/': row(false, 'onFocusSearch'),
  '?': row(false, 'onShowHelp'),
  x: row(true, 'onToggleThreadExpansion'),
};

// Rows that exist only with Shift held.
const SHIFT_ROWS: Record<string, Row> = {
  i: row(true, 'onMarkAsRead'),
  g: row(false, 'onRefresh'),
};

/** Which handlers a key press asks for, and whether the browser's own action for it is prevented. */
export function matchShortcut(press: ShortcutKey, hasSelection: boolean): ShortcutMatch {
  // A key that belongs to an input method's composition is the method's, not ours.
  if (press.isComposing || press.key === 'Process') return NONE;
  const key = shortcutKeyValue(press);
  if (press.ctrlKey || press.metaKey) {
    return key === 'a' ? { handlers: ['onSelectAll'], preventDefault: true } : NONE;
  }
  if (press.altKey) return NONE;
  const shift = press.shiftKey === true;
  const found = (shift ? SHIFT_ROWS[key] : undefined) ?? ROWS[key];
  if (!found) return NONE;
  if (found.needsSelection && !hasSelection) return NONE;
  return { handlers: found.handlers(shift), preventDefault: true };
}

function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable;
}

export interface UseKeyboardShortcutsOptions {
  enabled?: boolean;
  scope?: HTMLElement | null;
  emails: Email[];
  selectedEmailId: string | null | undefined;
  handlers?: KeyboardShortcutHandlers;
}

export function useKeyboardShortcuts({ enabled = true, scope = null, emails, selectedEmailId, handlers = {} }: UseKeyboardShortcutsOptions): void {
  // The latest values are read when a key arrives, so the listener is installed once per scope.
  const latest = useRef({ handlers, selectedEmailId, emails });
  useEffect(() => {
    latest.current = { handlers, selectedEmailId, emails };
  });

  useEffect(() => {
    if (!enabled) return;
    const onKeyDown = (event: KeyboardEvent) => {
      const path = event.composedPath();
      if (scope && !path.includes(scope)) return;
      if (isTypingTarget(path[0] ?? event.target)) return;
      const { handlers: current, selectedEmailId: shown } = latest.current;
      const match = matchShortcut(event, Boolean(shown));
      if (match.preventDefault) event.preventDefault();
      for (const name of match.handlers) current[name]?.();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [enabled, scope]);
}
