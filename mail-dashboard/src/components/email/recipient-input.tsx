// Recipients as chips: typed addresses are committed by Enter, comma, blank or Tab, pasted lists
// are split, and contact suggestions come from the mail client's contact search.
import { useEffect, useId, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { X } from 'lucide-react';
import { useTranslations } from '../../../../web/src/shims/next-intl';
import { mergeClassNames } from '../../lib/utils';
import { useAuthStore } from '../../stores/auth-store';
import {
  CLOSE_DELAY_MS,
  COMMIT_KEYS,
  MIN_SEARCH_LENGTH,
  SEARCH_DELAY_MS,
  commitAddress,
  pasteAddresses,
  suggestionsFrom,
  type ContactSuggestion,
} from './recipient-logic';

export interface RecipientInputProps {
  label: string;
  value: string[];
  onChange: (value: string[]) => void;
  placeholder?: string;
  className?: string;
}

export function RecipientInput({ label, value, onChange, placeholder, className }: RecipientInputProps) {
  const t = useTranslations('common');
  const client = useAuthStore((s) => s.client);
  const [text, setText] = useState('');
  const [suggestions, setSuggestions] = useState<ContactSuggestion[]>([]);
  const [open, setOpen] = useState(false);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const searchSeq = useRef(0);
  const inputId = useId();
  const listId = useId();

  useEffect(
    () => () => {
      clearTimeout(searchTimer.current);
      clearTimeout(closeTimer.current);
    },
    [],
  );

  const update = (next: string[]) => {
    if (next !== value) onChange(next);
  };

  const reset = () => {
    clearTimeout(searchTimer.current);
    searchSeq.current += 1;
    setText('');
    setSuggestions([]);
    setOpen(false);
  };

  const commit = (typed: string) => {
    update(commitAddress(value, typed));
    reset();
  };

  const search = async (query: string) => {
    const seq = ++searchSeq.current;
    if (query.length < MIN_SEARCH_LENGTH || !client) {
      setSuggestions([]);
      return;
    }
    try {
      const answer = await client.callTool('search_contacts', { query });
      if (seq !== searchSeq.current) return;
      const found = suggestionsFrom(answer);
      if (found) {
        setSuggestions(found);
        setOpen(found.length > 0);
      }
    } catch (err) {
      console.error('Contact search failed:', err);
    }
  };

  const changeText = (next: string) => {
    setText(next);
    clearTimeout(searchTimer.current);
    if (next.length >= MIN_SEARCH_LENGTH) {
      searchTimer.current = setTimeout(() => void search(next), SEARCH_DELAY_MS);
    } else {
      searchSeq.current += 1;
      setSuggestions([]);
      setOpen(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (COMMIT_KEYS.has(e.key)) {
      // Tab with nothing typed moves on as usual.
      if (e.key === 'Tab' && text === '') return;
      e.preventDefault();
      commit(text);
    } else if (e.key === 'Backspace' && text === '') {
      if (value.length > 0) update(value.slice(0, -1));
    } else if (e.key === 'Escape') {
      setOpen(false);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData('text');
    if (!pasted.split(/[,;\s]+/).some((part) => part.includes('@'))) return;
    e.preventDefault();
    update(pasteAddresses(value, pasted));
    reset();
  };

  const onBlur = () => {
    if (text.includes('@')) commit(text);
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setOpen(false), CLOSE_DELAY_MS);
  };

  const onFocus = () => {
    clearTimeout(closeTimer.current);
    if (text.length >= MIN_SEARCH_LENGTH) setOpen(true);
  };

  const showList = open && suggestions.length > 0;

  return (
    <div className={mergeClassNames('relative flex min-w-0 flex-1 items-start gap-2', className)}>
      <label htmlFor={inputId} className="w-24 shrink-0 pt-1.5 text-sm text-muted-foreground">
        {label}
      </label>
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-1">
        {value.map((address) => (
          <span key={address} className="inline-flex max-w-full items-center gap-1 rounded-full bg-muted py-0.5 pl-2.5 pr-1 text-sm text-foreground">
            <span className="truncate">{address}</span>
            <button
              type="button"
              aria-label={`${address} ${t('delete')}`}
              className="rounded-full p-0.5 text-muted-foreground hover:bg-muted hover:text-foreground"
              onClick={() => update(value.filter((a) => a !== address))}
            >
              <X className="h-3 w-3" aria-hidden />
            </button>
          </span>
        ))}
        <input
          id={inputId}
          type="text"
          role="combobox"
          aria-expanded={showList}
          aria-controls={listId}
          aria-autocomplete="list"
          autoComplete="off"
          className="min-w-[8rem] flex-1 bg-transparent py-1 text-sm text-foreground outline-none placeholder:text-muted-foreground"
          placeholder={value.length === 0 ? placeholder : undefined}
          value={text}
          onChange={(e) => changeText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onBlur={onBlur}
          onFocus={onFocus}
        />
      </div>
      {showList && (
        <ul id={listId} role="listbox" aria-label={label} className="absolute left-24 top-full z-50 mt-1 max-h-60 w-72 overflow-auto rounded-lg border border-border bg-background py-1 shadow-lg">
          {suggestions.map((s) => (
            <li key={s.email} role="option" aria-selected={false}>
              <button
                type="button"
                className="flex w-full flex-col px-3 py-1.5 text-left hover:bg-muted"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => commit(s.email)}
              >
                {s.name && <span className="text-sm text-foreground">{s.name}</span>}
                <span className="text-xs text-muted-foreground">{s.email}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
