import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Avatar } from '../../ui/avatar';
import { Loader2 } from 'lucide-react';
import { useTranslations } from '../../../../../web/src/shims/next-intl';
import { daemonErrorText } from '../../../lib/error-text';
import { mergeClassNames } from '../../../lib/utils';

export interface QuickReplyProps {
  currentUserName?: string;
  currentUserEmail?: string;
  onReply?: () => void;
  onQuickReply?: (text: string) => Promise<void>;
  /** Hears the text as it changes, and an empty text when the box goes with its message. */
  onTextChange?: (text: string) => void;
}

export function QuickReply({ currentUserName, currentUserEmail, onReply, onQuickReply, onTextChange }: QuickReplyProps) {
  const t = useTranslations();
  const [text, setText] = useState('');
  const heard = useRef(onTextChange);
  useLayoutEffect(() => {
    heard.current = onTextChange;
  });
  // A text not sent goes with its message (another message shown): nothing is kept for it then.
  useEffect(() => () => heard.current?.(''), []);
  // Why the last send failed, in the daemon's words; the typed reply stays.
  const [failure, setFailure] = useState<string | null>(null);
  const [focused, setFocused] = useState(false);
  const [sending, setSending] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const open = focused || text !== '';
  const counted = text !== '';
  // The box grows when it opens (and with the count or a failure): its pane scrolls to show it
  // whole, so that its buttons are never left below the window's edge.
  useLayoutEffect(() => {
    if (open) box.current?.scrollIntoView?.({ block: 'nearest' });
  }, [open, counted, failure]);

  const clear = () => {
    setText('');
    onTextChange?.('');
    setFocused(false);
    area.current?.blur();
  };
  const send = async () => {
    if (text.trim() === '' || !onQuickReply) return;
    setSending(true);
    setFailure(null);
    try {
      await onQuickReply(text);
      clear();
    } catch (err) {
      console.error('Failed to send quick reply:', err);
      setFailure(daemonErrorText(err, 'Failed to send email'));
    } finally {
      setSending(false);
    }
  };

  return (
    <div ref={box} className="flex gap-3 rounded-lg border border-border p-3">
      <Avatar name={currentUserName || 'You'} email={currentUserEmail ?? ''} size="sm" className="shrink-0" />
      <div className="min-w-0 flex-1">
        <textarea
          ref={area}
          value={text}
          rows={open ? 3 : 1}
          disabled={sending}
          placeholder="Write a quick reply..."
          aria-label="Write a quick reply..."
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onChange={(e) => {
            setText(e.target.value);
            onTextChange?.(e.target.value);
            setFailure(null);
          }}
          className="w-full resize-none rounded-md bg-transparent text-sm text-foreground outline-none placeholder:text-muted-foreground"
        />
        {failure !== null && (
          <div role="alert" className="mt-2 rounded-md bg-red-50 px-3 py-2 text-sm text-red-700 dark:bg-red-950/60 dark:text-red-300">
            <p className="font-medium">{t('notifications.error_sending')}</p>
            <p className="break-keep [overflow-wrap:anywhere]">{failure}</p>
          </div>
        )}
        {open && (
          // Labels stay whole: what does not fit goes to the next line, the count first.
          <div className="mt-2 flex flex-wrap items-center justify-end gap-2">
            {text !== '' && <span className="mr-auto whitespace-nowrap text-xs text-muted-foreground">{text.length} characters</span>}
            <span className={mergeClassNames(text === '' && 'mr-auto')} />
            <button type="button" disabled={sending} onMouseDown={(e) => e.preventDefault()} onClick={clear} className="shrink-0 whitespace-nowrap rounded-md px-3 py-1.5 text-sm hover:bg-muted disabled:opacity-50">
              Cancel
            </button>
            <button type="button" disabled={sending} onMouseDown={(e) => e.preventDefault()} onClick={onReply} className="shrink-0 whitespace-nowrap rounded-md px-3 py-1.5 text-sm hover:bg-muted disabled:opacity-50">
              More options
            </button>
            <button
              type="button"
              disabled={sending || text.trim() === ''}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => void send()}
              className="flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-md bg-primary px-3 py-1.5 text-sm text-primary-foreground disabled:opacity-50"
            >
              {sending && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
              {sending ? 'Sending...' : 'Send'}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
