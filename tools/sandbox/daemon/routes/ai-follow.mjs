// /v1/ai-follow: the feed of edits that assistants made on this daemon's mail, newest last.
// Tests play the assistant: they append events, or have the daemon make an edit and record it.
import { HttpError } from '../http.mjs';
import { accountOf, badRequest, findMessage, folderOf, intParam, placeIn, removeMessage, roleFolder } from '../mail/mailbox.mjs';

// The feed starts at cursor 1, so a reader that asks from 0 gets a cursor it can tell apart
// from "never asked" even while the feed is empty.
function feedOf(owner) {
  if (!owner.aiFollow) owner.aiFollow = { cursor: 1, events: [] };
  return owner.aiFollow;
}

function record(owner, event) {
  const feed = feedOf(owner);
  feed.cursor += 1;
  feed.events.push({ seq: feed.cursor, ...event });
  // Only the latest events matter to a reader; keep the file small.
  if (feed.events.length > 500) feed.events.splice(0, feed.events.length - 500);
  return feed.cursor;
}

const EVENT_KEYS = { action: 'string', count: 'number', ids: 'object', dest: 'string', folder: 'string', email: 'string' };

function checkedEvent(value) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw badRequest('an event must be a JSON object');
  const event = {};
  for (const [key, type] of Object.entries(EVENT_KEYS)) {
    if (value[key] === undefined) continue;
    if (typeof value[key] !== type || (key === 'ids' && (!Array.isArray(value[key]) || !value[key].every((id) => typeof id === 'string')))) {
      throw badRequest(key === 'ids' ? 'ids must be a list of strings' : `${key} must be a ${type}`);
    }
    event[key] = value[key];
  }
  return event;
}

// The assistant's edits the sandbox can make itself: each moves the named messages.
const EDITS = {
  archive: (owner, account) => roleFolder(owner, account, 'archive'),
  spam: (owner, account) => roleFolder(owner, account, 'junk'),
  move: (owner, account, body) => folderOf(owner, account, typeof body.to_folder === 'string' ? body.to_folder : undefined),
};

export function registerAiFollow(router) {
  router.get('/v1/ai-follow', ({ owner, url }) => {
    const after = intParam(url.searchParams.get('after'), 'after', { min: 0, max: Number.MAX_SAFE_INTEGER, fallback: 0 });
    const feed = feedOf(owner);
    return { cursor: feed.cursor, events: feed.events.filter((e) => e.seq > after).map(({ seq: _seq, ...event }) => event) };
  });

  // Appends events as given: {events: [...]} or one event object. Answers the new cursor.
  router.post('/v1/ai-follow/events', ({ owner, store, body }) => {
    const given = body && Array.isArray(body.events) ? body.events : [body];
    const events = given.map(checkedEvent);
    let cursor = feedOf(owner).cursor;
    for (const event of events) cursor = record(owner, event);
    store.save();
    return { cursor };
  });

  // Makes an edit as an assistant would and records it: {action: "archive" | "spam" | "move" |
  // "delete", email?, folder?, ids, to_folder? (move)}.
  router.post('/v1/ai-follow/edits', ({ owner, store, body }) => {
    if (typeof body !== 'object' || body === null || Array.isArray(body)) throw badRequest('a JSON object is required');
    const action = body.action;
    if (action !== 'delete' && !Object.hasOwn(EDITS, action)) throw badRequest('action must be archive, spam, move or delete');
    if (!Array.isArray(body.ids) || body.ids.length === 0 || !body.ids.every((id) => typeof id === 'string')) throw badRequest('ids must be a non-empty list of strings');
    const account = accountOf(owner, body.email);
    const folder = folderOf(owner, account, body.folder);
    const messages = body.ids.map((id) => findMessage(owner, account, folder, id));
    let dest;
    if (action === 'delete') {
      for (const m of messages) removeMessage(owner, m);
    } else {
      dest = EDITS[action](owner, account, body);
      if (!dest) throw new HttpError(409, `no folder for ${action} in ${account}`);
      for (const m of messages) placeIn(m, dest);
    }
    const event = { action, count: messages.length, ids: body.ids, folder, email: account };
    if (dest) event.dest = dest;
    const cursor = record(owner, event);
    store.save();
    return { cursor, event };
  });
}
