import { Keyboard, X } from 'lucide-react';
import { Fragment, useEffect, useRef } from 'react';
import { useTranslations } from '../../../web/src/shims/next-intl';
import { Button } from './ui/button';

export interface KeyboardShortcutsModalProps {
  isOpen: boolean;
  onClose: () => void;
}

interface ShortcutRow {
  keys: string;
  description: string;
}

export const SHORTCUT_SECTIONS: { section: string; rows: ShortcutRow[] }[] = [
  {
    section: 'navigation',
    rows: [
      { keys: 'j / ↓', description: 'navigation.next_email' },
      { keys: 'k / ↑', description: 'navigation.previous_email' },
      { keys: 'Enter / o', description: 'navigation.open_email' },
      { keys: 'Esc', description: 'navigation.close_email' },
    ],
  },
  {
    section: 'actions',
    rows: [
      { keys: 'r', description: 'actions.reply' },
      { keys: 'R / a', description: 'actions.reply_all' },
      { keys: 'f', description: 'actions.forward' },
      { keys: 's', description: 'actions.star' },
      { keys: 'e', description: 'actions.archive' },
      { keys: '# / Del', description: 'actions.delete' },
      { keys: 'u', description: 'actions.mark_unread' },
      { keys: 'Shift + I', description: 'actions.mark_read' },
    ],
  },
  {
    section: 'global',
    rows: [
      { keys: 'c', description: 'global.compose' },
      { keys: '/', description: 'global.search' },
      { keys: '?', description: 'global.help' },
      { keys: 'Shift + G', description: 'global.refresh' },
      { keys: 'Ctrl + A', description: 'global.select_all' },
    ],
  },
  { section: 'threads', rows: [{ keys: 'x', description: 'threads.expand_collapse' }] },
];

function Row({ keys, text }: { keys: string; text: string }) {
  const parts = keys.split(' / ');
  return (
    <li className="flex items-center justify-between gap-3 py-1.5 text-sm">
      <span className="text-foreground">{text}</span>
      <span className="flex shrink-0 items-center gap-1">
        {parts.map((part, i) => (
          <Fragment key={part}>
            {i > 0 && <span className="text-xs text-muted-foreground">or</span>}
            <kbd className="rounded border border-border bg-muted px-1.5 py-0.5 font-mono text-xs text-foreground">{part}</kbd>
          </Fragment>
        ))}
      </span>
    </li>
  );
}

/** Help listing every shortcut; any key or a press outside the box closes it, and does nothing else. */
export function KeyboardShortcutsModal({ isOpen, onClose }: KeyboardShortcutsModalProps) {
  const t = useTranslations('shortcuts');
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  });

  useEffect(() => {
    if (!isOpen) return;
    // Taken in the capture phase and stopped there, so the key that closes the help reaches no
    // other shortcut listener (Delete must not delete the shown message).
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      close.current();
    };
    const onPointer = (event: MouseEvent) => {
      if (box.current && !event.composedPath().includes(box.current)) close.current();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onPointer);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onPointer);
    };
  }, [isOpen]);

  if (!isOpen) return null;
  const [navigation, actions, global, threads] = SHORTCUT_SECTIONS;
  const section = (s: (typeof SHORTCUT_SECTIONS)[number], columns = false) => (
    <section key={s.section} aria-labelledby={`shortcuts-${s.section}`}>
      <h3 id={`shortcuts-${s.section}`} className="mb-2 text-xs font-semibold uppercase tracking-wide text-muted-foreground">
        {t(`sections.${s.section}`)}
      </h3>
      <ul className={columns ? 'grid grid-cols-1 gap-x-6 md:grid-cols-2' : ''}>
        {s.rows.map((r) => (
          <Row key={r.description} keys={r.keys} text={t(r.description)} />
        ))}
      </ul>
    </section>
  );
  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-black/50 p-4">
      <div ref={box} role="dialog" aria-modal="true" aria-labelledby="shortcuts-title" className="flex max-h-[80vh] w-full max-w-2xl flex-col overflow-hidden rounded-lg border border-border bg-background shadow-xl">
        <div className="flex items-center gap-2 border-b border-border px-5 py-3">
          <Keyboard className="h-5 w-5 text-muted-foreground" aria-hidden />
          <h2 id="shortcuts-title" className="flex-1 text-base font-semibold">
            {t('title')}
          </h2>
          <Button variant="ghost" size="icon" aria-label="Close" onPress={onClose}>
            <X className="h-4 w-4" aria-hidden />
          </Button>
        </div>
        <div className="flex-1 space-y-6 overflow-y-auto px-5 py-4">
          <div className="grid grid-cols-1 gap-6 md:grid-cols-2">
            {section(navigation)}
            {section(actions)}
          </div>
          {section(global, true)}
          {section(threads, true)}
        </div>
        <p className="border-t border-border px-5 py-3 text-center text-xs text-muted-foreground">{t('tip')}</p>
      </div>
    </div>
  );
}
