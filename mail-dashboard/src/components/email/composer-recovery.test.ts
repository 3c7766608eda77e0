import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeDraftDaemon } from '../../testing/draft-daemon';
import { BODY_REBASE_CHARS, keepComposer, keepQuickReply, keptComposers, keptFor, readComposerRecord, reopening, type ComposerRecord } from './composer-recovery';
import { createComposerSession, type ComposerCallbacks, type ComposerSession } from './composer-session';

/** A window's session storage that counts what is written to it; it outlives the page. */
function windowStorage() {
  const items = new Map<string, string>();
  const writes: string[] = [];
  return {
    items,
    writes,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => {
      writes.push(k);
      items.set(k, String(v));
    },
    removeItem: (k: string) => void items.delete(k),
  };
}

type Daemon = ReturnType<typeof fakeDraftDaemon>;

/** The mail account signed in while the composers here are written. */
const ACCOUNT = 'me@x.kr';
type Storage = ReturnType<typeof windowStorage>;

/** One page's composer, kept in `storage`; restored from `record` when one is given. */
function openComposer(daemon: Daemon, storage: Storage, opening: { mode: ComposerRecord['mode']; answeredId?: string }, record?: ComposerRecord | null) {
  const onClose = vi.fn();
  const callbacks: ComposerCallbacks = { onSend: daemon.send, onClose, onSaveDraft: daemon.save, onDiscardDraft: daemon.discard };
  const s = createComposerSession(callbacks, { restore: record && { ...record, openingKey: `${record.mode}:${record.answeredId}` } });
  keepComposer(s, { account: ACCOUNT, ...opening }, storage);
  return { s, onClose };
}

/** What the new page opens first of what the window kept, as the dashboard does (null: nothing). */
function takeKeptComposer(storage: Storage): ComposerRecord | null {
  const [first] = keptComposers(storage);
  if (!first) return null;
  reopening(first, storage);
  return first;
}

/** The page goes without a word (its renderer crashed): nothing of it runs any more; the storage stays. */
function reload(old: ComposerSession) {
  old.dispose();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('a composer across a reload of the page', () => {
  it('comes back with its fields, its draft and what it answers; saving again replaces that draft', async () => {
    const daemon = fakeDraftDaemon();
    const storage = windowStorage();
    const first = openComposer(daemon, storage, { mode: 'reply', answeredId: 'm7' });
    first.s.prefill('reply:m7', { to: ['a@x.kr'], cc: [], subject: 'Re: Hi', body: '\n\n> hello', showCcBcc: false });
    first.s.showCcBcc();
    first.s.edit('cc', ['c@x.kr']);
    first.s.edit('body', 'Thanks!\n\n> hello');
    await vi.advanceTimersByTimeAsync(5_000); // autosaved as d1
    expect([...daemon.drafts.keys()]).toEqual(['d1']);
    first.s.edit('body', 'Thanks! See you\n\n> hello'); // not saved yet
    await vi.advanceTimersByTimeAsync(1_000);
    reload(first.s);

    const kept = takeKeptComposer(storage);
    expect(kept).toEqual({
      account: ACCOUNT,
      mode: 'reply',
      answeredId: 'm7',
      to: ['a@x.kr'],
      cc: ['c@x.kr'],
      bcc: [],
      subject: 'Re: Hi',
      body: 'Thanks! See you\n\n> hello',
      showCcBcc: true,
      identityId: '',
      draftId: 'd1',
      unsaved: true,
    });
    const second = openComposer(daemon, storage, { mode: 'reply', answeredId: 'm7' }, kept);
    expect(second.s.store.getState()).toMatchObject({ to: ['a@x.kr'], cc: ['c@x.kr'], body: 'Thanks! See you\n\n> hello', draftId: 'd1', showCcBcc: true });
    // What was typed after the last save is saved on close, into the same draft: one draft, not two.
    await second.s.close();
    expect(second.onClose).toHaveBeenCalledTimes(1);
    expect(daemon.save).toHaveBeenLastCalledWith(expect.objectContaining({ draftId: 'd1', body: 'Thanks! See you\n\n> hello' }));
    expect([...daemon.drafts.values()].map((d) => d.body)).toEqual(['Thanks! See you\n\n> hello']);
    expect(readComposerRecord(storage)).toBeNull();
  });

  it('text typed before the reload is autosaved 5 s after it comes back; a saved composer is not saved again', async () => {
    const daemon = fakeDraftDaemon();
    const storage = windowStorage();
    const first = openComposer(daemon, storage, { mode: 'compose' });
    first.s.edit('subject', 'Plans');
    await vi.advanceTimersByTimeAsync(100);
    reload(first.s);
    const second = openComposer(daemon, storage, { mode: 'compose' }, takeKeptComposer(storage));
    await vi.advanceTimersByTimeAsync(4_999);
    expect(daemon.save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(daemon.save).toHaveBeenCalledTimes(1);
    expect(readComposerRecord(storage)).toMatchObject({ subject: 'Plans', draftId: 'd1', unsaved: false });

    reload(second.s);
    const third = openComposer(daemon, storage, { mode: 'compose' }, takeKeptComposer(storage));
    await vi.advanceTimersByTimeAsync(60_000);
    await third.s.close();
    expect(daemon.save).toHaveBeenCalledTimes(1);
    expect(third.onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['sent', (s: ComposerSession) => s.send()],
    ['discarded', (s: ComposerSession) => s.discard()],
    ['closed', (s: ComposerSession) => s.close()],
  ])('is not brought back once %s', async (_, finish) => {
    const daemon = fakeDraftDaemon();
    const storage = windowStorage();
    const { s, onClose } = openComposer(daemon, storage, { mode: 'compose' });
    s.edit('to', ['b@x.kr']);
    s.edit('body', 'hello');
    await vi.advanceTimersByTimeAsync(0);
    expect(readComposerRecord(storage)).not.toBeNull();
    await finish(s);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(takeKeptComposer(storage)).toBeNull();
    expect(storage.items.size).toBe(0);
  });

  it('an untouched reply (only its quote) is not kept; once typed into, it is', async () => {
    const storage = windowStorage();
    const { s } = openComposer(fakeDraftDaemon(), storage, { mode: 'reply', answeredId: 'm7' });
    s.prefill('reply:m7', { to: ['a@x.kr'], cc: [], subject: 'Re: Hi', body: '\n\n> hello', showCcBcc: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(keptComposers(storage)).toEqual([]);
    s.edit('body', 'Yes\n\n> hello');
    await vi.advanceTimersByTimeAsync(0);
    expect(keptComposers(storage)).toMatchObject([{ mode: 'reply', body: 'Yes\n\n> hello' }]);
  });

  it('a send the daemon refuses keeps it for a reload', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const daemon = fakeDraftDaemon();
    daemon.send.mockRejectedValueOnce(new Error('to: not an e-mail address: b@'));
    const storage = windowStorage();
    const { s } = openComposer(daemon, storage, { mode: 'compose' });
    s.edit('to', ['b@']);
    s.edit('body', 'hello');
    await s.send();
    await vi.advanceTimersByTimeAsync(0);
    expect(takeKeptComposer(storage)).toMatchObject({ to: ['b@'], body: 'hello' });
  });

  it('writes once per task; a long body is written whole only now and then, each key as a small change', async () => {
    const storage = windowStorage();
    const { s } = openComposer(fakeDraftDaemon(), storage, { mode: 'compose' });
    const quote = `\n\n> ${'quoted line\n> '.repeat(20_000)}`; // ~300 KB
    s.edit('body', quote);
    s.edit('body', `H${quote}`);
    await vi.advanceTimersByTimeAsync(0);
    expect(storage.writes.filter((k) => k === 'pavo-mail:composer-body')).toHaveLength(1);
    storage.writes.length = 0;
    // Typing above the quote, deleting a word, typing in the subject: no copy of the quote.
    let typed = 'H';
    for (const key of 'ello there') {
      typed += key;
      s.edit('body', `${typed}${quote}`);
      await vi.advanceTimersByTimeAsync(0);
    }
    s.edit('body', `Hello${quote}`);
    s.edit('subject', 'Re: lines');
    await vi.advanceTimersByTimeAsync(0);
    expect(storage.writes).not.toContain('pavo-mail:composer-body');
    expect(storage.writes.length).toBe(2 * 11);
    expect(storage.items.get('pavo-mail:composer-change')!.length).toBeLessThan(100);
    expect(readComposerRecord(storage)).toMatchObject({ body: `Hello${quote}`, subject: 'Re: lines' });

    // Much typed since the base: the body is written whole once more, and read back the same.
    const long = 'y'.repeat(BODY_REBASE_CHARS + 1);
    s.edit('body', `Hello ${long}${quote}`);
    await vi.advanceTimersByTimeAsync(0);
    expect(storage.writes.filter((k) => k === 'pavo-mail:composer-body')).toHaveLength(1);
    s.edit('body', `Hello ${long}!${quote}`);
    await vi.advanceTimersByTimeAsync(0);
    expect(readComposerRecord(storage)?.body).toBe(`Hello ${long}!${quote}`);
  });

  it('a change left from another base is not applied to the body', () => {
    const storage = windowStorage();
    const meta = JSON.stringify({ account: ACCOUNT, mode: 'compose', to: [], cc: [], bcc: [], subject: 's', identityId: '' });
    storage.items.set('pavo-mail:composer', meta);
    storage.items.set('pavo-mail:composer-body', '8\nHello world');
    storage.items.set('pavo-mail:composer-change', JSON.stringify({ generation: 7, at: 0, cut: 5, text: 'Bye' }));
    expect(readComposerRecord(storage)?.body).toBe('Hello world');
    storage.items.set('pavo-mail:composer-change', JSON.stringify({ generation: 8, at: 0, cut: 5, text: 'Bye' }));
    expect(readComposerRecord(storage)?.body).toBe('Bye world');
    storage.items.set('pavo-mail:composer-change', JSON.stringify({ generation: 8, at: 9, cut: 5, text: 'x' }));
    expect(readComposerRecord(storage)?.body).toBe('Hello world');
  });

  it('a storage that refuses the write leaves the composer working', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = windowStorage();
    storage.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    const daemon = fakeDraftDaemon();
    const { s } = openComposer(daemon, storage, { mode: 'compose' });
    s.edit('body', 'hello');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(daemon.drafts.size).toBe(1);
    expect(error).toHaveBeenCalledWith('Failed to keep the composer for a reload:', expect.any(DOMException));
  });

  it('a body the storage has no room for leaves the text as last kept, with its last change', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = windowStorage();
    const room = storage.setItem;
    storage.setItem = (k: string, v: string) => {
      if (v.length > BODY_REBASE_CHARS) throw new DOMException('full', 'QuotaExceededError');
      room(k, v);
    };
    const { s } = openComposer(fakeDraftDaemon(), storage, { mode: 'compose' });
    s.edit('body', 'Hello');
    await vi.advanceTimersByTimeAsync(0);
    s.edit('body', 'Hello world');
    await vi.advanceTimersByTimeAsync(0);
    s.edit('body', `Hello world ${'z'.repeat(2 * BODY_REBASE_CHARS)}`);
    await vi.advanceTimersByTimeAsync(0);
    expect(readComposerRecord(storage)?.body).toBe('Hello world');
  });

  it.each([
    ['nothing kept', {}],
    ['not JSON', { 'pavo-mail:composer': '{', 'pavo-mail:composer-body': '1\nb' }],
    ['no body', { 'pavo-mail:composer': JSON.stringify({ mode: 'compose', to: [], cc: [], bcc: [], subject: '', identityId: '' }) }],
    ['an unknown mode', { 'pavo-mail:composer': JSON.stringify({ mode: 'x', to: [], cc: [], bcc: [], subject: '', identityId: '' }), 'pavo-mail:composer-body': '1\nb' }],
    ['recipients not text', { 'pavo-mail:composer': JSON.stringify({ mode: 'compose', to: [1], cc: [], bcc: [], subject: '', identityId: '' }), 'pavo-mail:composer-body': '1\nb' }],
  ])('brings nothing back from %s', (_, items) => {
    const storage = windowStorage();
    for (const [k, v] of Object.entries(items)) storage.items.set(k, v);
    expect(takeKeptComposer(storage)).toBeNull();
  });
});

describe('a quick reply across a reload of the page', () => {
  it('comes back as the reply composer it would have sent, once', () => {
    const storage = windowStorage();
    keepQuickReply({ account: ACCOUNT, answeredId: 'm3', to: 'a@x.kr', subject: 'Re: Lunch', text: 'Yes, 12:30' }, storage);
    expect(takeKeptComposer(storage)).toEqual({
      account: ACCOUNT,
      mode: 'reply',
      answeredId: 'm3',
      to: ['a@x.kr'],
      cc: [],
      bcc: [],
      subject: 'Re: Lunch',
      body: 'Yes, 12:30',
      showCcBcc: false,
      identityId: '',
      unsaved: true,
      fromQuickReply: true,
    });
    expect(takeKeptComposer(storage)).toBeNull();
  });

  it('an emptied quick reply keeps nothing; with a composer open too, the composer comes first, then the quick reply', async () => {
    const storage = windowStorage();
    keepQuickReply({ account: ACCOUNT, answeredId: 'm3', to: 'a@x.kr', subject: 'Re: Lunch', text: 'Yes' }, storage);
    keepQuickReply({ account: ACCOUNT, answeredId: 'm3', to: 'a@x.kr', subject: 'Re: Lunch', text: '' }, storage);
    expect(keptComposers(storage)).toEqual([]);
    // "More options" leaves the typed quick reply in its box and opens the reply composer.
    keepQuickReply({ account: ACCOUNT, answeredId: 'm3', to: 'a@x.kr', subject: 'Re: Lunch', text: 'Yes' }, storage);
    const { s } = openComposer(fakeDraftDaemon(), storage, { mode: 'reply', answeredId: 'm3' });
    s.edit('body', 'Longer answer');
    await vi.advanceTimersByTimeAsync(0);
    expect(keptComposers(storage)).toMatchObject([
      { mode: 'reply', body: 'Longer answer' },
      { mode: 'reply', body: 'Yes', fromQuickReply: true },
    ]);
  });
});

describe('whose a kept composer is', () => {
  it('is recorded with the composer and the quick reply: the signed-in user and the account written in', async () => {
    const storage = windowStorage();
    keepQuickReply({ account: 'second@x.kr', user: 'sub-1', answeredId: 'm3', to: 'a@x.kr', subject: 'Re: Lunch', text: 'Yes' }, storage);
    const s = createComposerSession({ onSend: vi.fn(), onClose: vi.fn() });
    keepComposer(s, { account: 'second@x.kr', user: 'sub-1', mode: 'compose' }, storage);
    s.edit('body', 'Hello');
    await vi.advanceTimersByTimeAsync(0);
    expect(keptComposers(storage).map((r) => [r.account, r.user])).toEqual([
      ['second@x.kr', 'sub-1'],
      ['second@x.kr', 'sub-1'],
    ]);
  });

  it.each<[string, Pick<ComposerRecord, 'account' | 'user'>, string | undefined, boolean]>([
    ['by the same user in the account shown', { account: ACCOUNT, user: 'sub-1' }, 'sub-1', true],
    ['by the same user in another of their accounts', { account: 'second@x.kr', user: 'sub-1' }, 'sub-1', true],
    ['by another user with the same mail account', { account: ACCOUNT, user: 'sub-1' }, 'sub-2', false],
    ['by another user in another account', { account: 'second@x.kr', user: 'sub-1' }, 'sub-2', false],
    ['before the user was recorded, in the account shown', { account: ACCOUNT }, 'sub-1', true],
    ['before the user was recorded, in another account', { account: 'second@x.kr' }, 'sub-1', false],
    ['with nobody known to be signed in, in another account', { account: 'second@x.kr', user: 'sub-1' }, undefined, false],
  ])('written %s: opened again %s', (_name, record, signedIn, opened) => {
    expect(keptFor(record, signedIn, ACCOUNT)).toBe(opened);
  });
});
