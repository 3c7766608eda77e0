import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { Copy, X } from 'lucide-react';
import { useTranslations } from '../../../../../web/src/shims/next-intl';
import { portalContainer } from '../../ui/context-menu';

export interface SourceDialogProps {
  source: string;
  onClose: () => void;
}

/** Writes the source to the clipboard; the outcome only goes to the console. */
export async function copySource(source: string, copiedText: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(source);
    console.log(copiedText);
  } catch (err) {
    console.error('Failed to copy source:', err);
  }
}

export function SourceDialog({ source, onClose }: SourceDialogProps) {
  const tv = useTranslations('email_viewer');
  const tn = useTranslations('notifications');
  const dialog = useRef<HTMLDivElement>(null);
  useEffect(() => {
    dialog.current?.focus();
  }, []);
  return createPortal(
    <div className="fixed inset-0 z-[900] flex items-center justify-center bg-black/50 p-4" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby="mail-source-title"
        tabIndex={-1}
        onKeyDown={(e) => e.key === 'Escape' && onClose()}
        className="flex max-h-[85vh] w-full max-w-3xl flex-col rounded-lg bg-background text-foreground shadow-xl outline-none"
      >
        <div className="flex items-center gap-2 border-b border-border px-4 py-3">
          <h2 id="mail-source-title" className="mr-auto text-base font-semibold">
            {tv('email_source')}
          </h2>
          <button type="button" onClick={() => void copySource(source, tn('source_copied'))} className="flex items-center gap-1.5 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-muted">
            <Copy className="h-4 w-4" aria-hidden />
            {tv('copy_source')}
          </button>
          <button type="button" aria-label="닫기" onClick={onClose} className="rounded-md p-1.5 hover:bg-muted">
            <X className="h-4 w-4" />
          </button>
        </div>
        <pre className="m-0 flex-1 overflow-auto whitespace-pre-wrap break-words p-4 font-mono text-xs" data-mail-source>
          {source}
        </pre>
      </div>
    </div>,
    portalContainer(),
  );
}
