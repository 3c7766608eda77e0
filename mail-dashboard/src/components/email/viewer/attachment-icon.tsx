import { File, FileArchive, FileText, Image, Music, Video } from 'lucide-react';
import type { AttachmentKind } from '../../../lib/mail-reading';

const ICONS = { image: Image, video: Video, audio: Music, document: FileText, archive: FileArchive, file: File } as const;

export function AttachmentIcon({ kind, className }: { kind: AttachmentKind; className?: string }) {
  const Icon = ICONS[kind];
  return <Icon aria-hidden data-kind={kind} className={className ?? 'h-4 w-4'} />;
}
