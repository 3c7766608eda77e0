// /v1/ai-follow: the feed of edits made by assistants; the sandbox has none to report.
import { intParam } from '../mail/mailbox.mjs';

export function registerAiFollow(router) {
  router.get('/v1/ai-follow', ({ url }) => {
    const after = intParam(url.searchParams.get('after'), 'after', { min: 0, max: Number.MAX_SAFE_INTEGER, fallback: 0 });
    return { cursor: after, events: [] };
  });
}
