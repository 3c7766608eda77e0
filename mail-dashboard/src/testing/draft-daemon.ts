// A stand-in for the daemon's drafts in composer tests: saving with a draft id replaces that
// draft (a new id each time), sending removes the draft it names, discarding removes one. While
// `down`, every call fails as the browser's fetch does when nothing listens.
import { vi } from 'vitest';
import type { ComposedMessage } from '../components/email/composer-logic';

export function fakeDraftDaemon() {
  const drafts = new Map<string, ComposedMessage>();
  const sent: ComposedMessage[] = [];
  let next = 1;
  const reachable = () => {
    if (daemon.down) throw new TypeError('Failed to fetch');
  };
  const daemon = {
    drafts,
    sent,
    down: false,
    save: vi.fn(async (m: ComposedMessage) => {
      reachable();
      if (m.draftId) drafts.delete(m.draftId);
      const id = `d${next++}`;
      drafts.set(id, m);
      return id;
    }),
    send: vi.fn(async (m: ComposedMessage) => {
      reachable();
      sent.push(m);
      if (m.draftId) drafts.delete(m.draftId);
    }),
    discard: vi.fn(async (id: string) => {
      reachable();
      drafts.delete(id);
    }),
  };
  return daemon;
}
