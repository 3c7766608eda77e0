// Placeholder until the download notice lands: shows nothing.
export type DownloadNoticeProps = object;

export function DownloadNotice(_props: DownloadNoticeProps) {
  return null;
}
