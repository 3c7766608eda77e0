// Placeholder until the AI-edit follower lands: shows nothing.
export type AiFollowNoticeProps = object;

export function AiFollowNotice(_props: AiFollowNoticeProps) {
  return null;
}
