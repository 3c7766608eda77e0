import { Download, Image, Paperclip } from 'lucide-react';
import { attachmentKind, isImageAttachment, shownFileName } from '../../../lib/mail-reading';
import type { ViewedAttachment, ViewedEmail } from '../../../lib/mail-renderer/record';
import { formatBytes } from '../../../lib/utils';
import { AttachmentIcon } from './attachment-icon';

export interface ViewerAttachmentsProps {
  attachments: ViewedAttachment[];
  /** The message the attachments belong to; every download names it. */
  owner: ViewedEmail;
  onDownload?: (blobId: string, name: string, type: string, owner: ViewedEmail) => void;
}

export function ViewerAttachments({ attachments, owner, onDownload }: ViewerAttachmentsProps) {
  if (attachments.length === 0) return null;
  const download = (a: ViewedAttachment) => {
    if (a.blobId && onDownload) onDownload(a.blobId, a.name || 'download', a.type ?? '', owner);
  };
  const images = attachments.filter(isImageAttachment);
  const files = attachments.filter((a) => !isImageAttachment(a));
  return (
    <div className="space-y-3">
      {images.length > 0 && (
        <div className="flex flex-wrap gap-3">
          {images.map((a, i) => (
            <button
              key={`${a.blobId ?? ''}-${i}`}
              type="button"
              onClick={() => download(a)}
              title={`Download ${a.name ? shownFileName(a.name) : 'Unnamed'} (${formatBytes(a.size ?? 0)})`}
              className="group flex w-32 flex-col items-center gap-1 text-xs text-muted-foreground"
            >
              <span className="relative flex h-32 w-32 items-center justify-center rounded-lg border border-border bg-muted">
                <Image className="h-8 w-8" aria-hidden />
                <Download className="absolute right-2 top-2 hidden h-4 w-4 group-hover:block" aria-hidden />
              </span>
              <span className="w-full truncate">{a.name ? shownFileName(a.name) : 'Unnamed'}</span>
            </button>
          ))}
        </div>
      )}
      {files.length > 0 && (
        <div className="flex flex-wrap items-center gap-2">
          <Paperclip className="h-4 w-4 text-muted-foreground" aria-hidden />
          {files.map((a, i) => (
            <button
              key={`${a.blobId ?? ''}-${i}`}
              type="button"
              onClick={() => download(a)}
              title={`Download ${a.name ? shownFileName(a.name) : 'Unnamed'} (${formatBytes(a.size ?? 0)})`}
              className="flex max-w-xs items-center gap-2 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-muted"
            >
              <AttachmentIcon kind={attachmentKind(a, 'viewer')} />
              <span className="truncate">{a.name ? shownFileName(a.name) : 'Unnamed'}</span>
              <span className="shrink-0 text-xs text-muted-foreground">({formatBytes(a.size ?? 0)})</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
