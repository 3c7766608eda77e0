// Tells the outcome of every attachment download and lets the user open the saved file or show
// it in its folder through the window shell's opener.
import { useEffect } from 'react';
import { ATTACHMENT_EVENT } from '@mail-dashboard/lib/local-http-mail-backend';
import { useTimedNotice } from './ai-follow';
import { shownFileName } from '@mail-dashboard/lib/mail-reading';
import { invoke } from './shims/core';

export type DownloadResult = { ok: true; filename: string; path: string } | { ok: false; filename: string; error?: string };

/** The notice's text; direction controls in a name or path are written out, never applied. */
export function downloadText(result: DownloadResult): string {
  if (result.ok) return shownFileName(`다운로드 폴더에 저장했습니다: ${result.path}`);
  return shownFileName(`${result.filename} 저장에 실패했습니다: ${result.error || '알 수 없는 오류'}`);
}

function asResult(detail: unknown): DownloadResult | null {
  if (typeof detail !== 'object' || detail === null) return null;
  const d = detail as Record<string, unknown>;
  const filename = typeof d.filename === 'string' ? d.filename : '';
  if (d.ok === true && typeof d.path === 'string') return { ok: true, filename, path: d.path };
  if (d.ok === false) return { ok: false, filename, error: typeof d.error === 'string' ? d.error : undefined };
  return null;
}

const messageOf = (err: unknown) => (typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));

export type DownloadNoticeProps = object;

export function DownloadNotice(_props: DownloadNoticeProps) {
  const [result, setResult] = useTimedNotice<DownloadResult>();

  useEffect(() => {
    const onDownload = (e: Event) => {
      const next = asResult((e as CustomEvent).detail);
      if (next) setResult(next);
    };
    window.addEventListener(ATTACHMENT_EVENT, onDownload);
    return () => window.removeEventListener(ATTACHMENT_EVENT, onDownload);
  }, [setResult]);

  if (!result) return null;

  const run = async (command: string, args: Record<string, unknown>) => {
    try {
      await invoke(command, args);
      setResult(null);
    } catch (err) {
      setResult({ ok: false, filename: result.filename, error: messageOf(err) });
    }
  };

  return (
    <div
      role="status"
      data-testid="attachment-download-notice"
      className="fixed bottom-24 right-4 z-[1000] flex max-w-[min(32rem,calc(100vw-2rem))] flex-wrap items-center gap-2 rounded-lg border border-border bg-background px-4 py-3 text-sm text-foreground shadow-xl"
    >
      <span className={`min-w-0 flex-1 basis-60 ${result.ok ? '' : 'text-red-600 dark:text-red-400'}`}>{downloadText(result)}</span>
      {result.ok && (
        <span className="flex shrink-0 gap-1.5">
          <button
            type="button"
            data-testid="attachment-open-file"
            className="rounded-md bg-primary px-2.5 py-1 font-medium text-primary-foreground hover:opacity-90"
            onClick={() => void run('plugin:opener|open_path', { path: result.path })}
          >
            파일 열기
          </button>
          <button
            type="button"
            data-testid="attachment-reveal"
            className="rounded-md bg-muted px-2.5 py-1 font-medium hover:bg-accent"
            onClick={() => void run('plugin:opener|reveal_item_in_dir', { paths: [result.path] })}
          >
            폴더에서 보기
          </button>
        </span>
      )}
      <button type="button" aria-label="닫기" className="shrink-0 rounded-md px-1.5 text-lg leading-none text-muted-foreground hover:text-foreground" onClick={() => setResult(null)}>
        ×
      </button>
    </div>
  );
}
