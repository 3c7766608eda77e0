import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeDraftDaemon } from '../../testing/draft-daemon';
import type { ComposedMessage, Prefill } from './composer-logic';
import { createComposerSession, type ComposerCallbacks } from './composer-session';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function session(over: Partial<ComposerCallbacks> = {}) {
  const onClose = vi.fn();
  const callbacks: ComposerCallbacks = { onSend: vi.fn(async () => {}), onClose, onSaveDraft: vi.fn(async () => 'd1'), ...over };
  const s = createComposerSession(() => callbacks, { now: () => new Date('2026-03-02T10:07:00') });
  return { s, callbacks, onClose };
}

const replyPrefill: Prefill = { to: ['a@x.com'], cc: [], subject: 'Re: Hi', body: '\n\n---\nOn D, A wrote:\n\n> hello', showCcBcc: false };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('autosave', () => {
  it('saves 5 s after one typed character, with the message as the callbacks get it', async () => {
    const { s, callbacks } = session();
    s.edit('body', 'x');
    await vi.advanceTimersByTimeAsync(4_999);
    expect(callbacks.onSaveDraft).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(callbacks.onSaveDraft).toHaveBeenCalledWith({ to: [], cc: [], bcc: [], subject: '', body: 'x', draftId: undefined, identityId: '' });
    expect(s.store.getState().draftId).toBe('d1');
    expect(s.store.getState().savedAt).toEqual(new Date('2026-03-02T10:07:00'));
    s.dispose();
  });

  it('schedules nothing once every field is empty again, and restarts the wait on each edit', async () => {
    const { s, callbacks } = session();
    s.edit('subject', 'H');
    await vi.advanceTimersByTimeAsync(3_000);
    s.edit('subject', '');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(callbacks.onSaveDraft).not.toHaveBeenCalled();
    s.edit('to', ['a@x.com']);
    await vi.advanceTimersByTimeAsync(3_000);
    s.edit('body', 'b');
    await vi.advanceTimersByTimeAsync(4_000);
    expect(callbacks.onSaveDraft).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(callbacks.onSaveDraft).toHaveBeenCalledTimes(1);
    s.dispose();
  });

  it('saves each change once although every save returns a new draft id; a failed save waits for the next edit', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const daemon = fakeDraftDaemon();
    const { s } = session({ onSaveDraft: daemon.save, onSend: vi.fn().mockRejectedValue(new Error('smtp')) });
    const editThenWait = async (edit: () => void, saves: number) => {
      edit();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(daemon.save).toHaveBeenCalledTimes(saves);
    };
    await editThenWait(() => s.edit('body', 'one line'), 1);
    await editThenWait(() => s.edit('body', 'one line, two'), 2);
    daemon.down = true;
    await editThenWait(() => s.edit('subject', 'Hi'), 3);
    daemon.down = false;
    await editThenWait(() => s.edit('to', ['b@y.com']), 4);
    // A refused send leaves the draft as it was saved: nothing to save again.
    await editThenWait(() => void s.send(), 4);
    expect([...daemon.drafts.entries()]).toEqual([['d3', expect.objectContaining({ to: ['b@y.com'], subject: 'Hi', body: 'one line, two' })]]);
    expect(s.store.getState().draftId).toBe('d3');
    error.mockRestore();
    s.dispose();
  });

  it('logs a failed save and keeps the content; the next edit tries again', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onSaveDraft = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue('d9');
    const { s } = session({ onSaveDraft });
    s.edit('body', 'x');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(error).toHaveBeenCalledWith('Failed to save draft:', expect.any(Error));
    expect(s.store.getState()).toMatchObject({ body: 'x', saving: false, draftId: undefined });
    s.edit('body', 'xy');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(s.store.getState().draftId).toBe('d9');
    error.mockRestore();
    s.dispose();
  });
});

describe('prefill', () => {
  it('runs once per opening, so a refreshed answered message does not overwrite typing', () => {
    const { s } = session();
    s.prefill('reply:m1', replyPrefill);
    expect(s.store.getState().body).toBe(replyPrefill.body);
    s.edit('body', `Thanks!${replyPrefill.body}`);
    // The dashboard hands over a new object for the same message (marked read, polled again).
    s.prefill('reply:m1', { ...replyPrefill });
    expect(s.store.getState().body).toBe(`Thanks!${replyPrefill.body}`);
    // Another message while the user has typed: still nothing overwritten.
    s.prefill('reply:m2', { ...replyPrefill, body: 'other' });
    expect(s.store.getState().body).toBe(`Thanks!${replyPrefill.body}`);
    s.dispose();
  });

  it('shows the Cc row when reply-all fills Cc', () => {
    const { s } = session();
    s.prefill('replyAll:m1', { ...replyPrefill, cc: ['d@x.com'], showCcBcc: true });
    expect(s.store.getState()).toMatchObject({ cc: ['d@x.com'], showCcBcc: true });
    s.dispose();
  });
});

describe('close, send and discard', () => {
  it('closing saves what was typed since the last save first, then closes', async () => {
    const daemon = fakeDraftDaemon();
    const { s, onClose } = session({ onSaveDraft: daemon.save });
    s.prefill('reply:m1', replyPrefill);
    s.edit('body', `Typed${replyPrefill.body}`);
    await vi.advanceTimersByTimeAsync(2_000);
    await s.close();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect([...daemon.drafts.values()].map((m) => m.body)).toEqual([`Typed${replyPrefill.body}`]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(daemon.drafts.size).toBe(1);
    s.dispose();
  });

  it('closing with nothing typed, or everything saved, saves nothing more', async () => {
    const daemon = fakeDraftDaemon();
    const saveSpy = vi.fn(daemon.save);
    const { s, onClose } = session({ onSaveDraft: saveSpy });
    s.prefill('reply:m1', replyPrefill);
    await s.close();
    expect(saveSpy).not.toHaveBeenCalled();
    expect(onClose).toHaveBeenCalledTimes(1);

    const other = session({ onSaveDraft: saveSpy });
    other.s.edit('body', 'x');
    await vi.advanceTimersByTimeAsync(5_000);
    await other.s.close();
    expect(saveSpy).toHaveBeenCalledTimes(1);
    expect(other.onClose).toHaveBeenCalledTimes(1);
    s.dispose();
    other.s.dispose();
  });

  it('a failed save on close keeps the composer open with its text', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { s, onClose } = session({ onSaveDraft: vi.fn().mockRejectedValue(new Error('down')) });
    s.edit('body', 'keep me');
    await s.close();
    expect(onClose).not.toHaveBeenCalled();
    expect(s.store.getState().body).toBe('keep me');
    error.mockRestore();
    s.dispose();
  });

  it('a failed save on close says why and asks; closing again saves again, an edit or "cancel" takes the question back', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onSaveDraft = vi.fn().mockRejectedValue(new Error('{"error":"drafts folder is read-only"}'));
    const { s, onClose } = session({ onSaveDraft });
    s.edit('body', 'keep me');
    await s.close();
    expect(s.store.getState().failure).toEqual({ kind: 'close', detail: 'drafts folder is read-only' });
    s.edit('body', 'keep me too');
    expect(s.store.getState().failure).toBeNull();
    await s.close();
    await s.close();
    expect(onSaveDraft).toHaveBeenCalledTimes(3);
    expect(onClose).not.toHaveBeenCalled();
    expect(s.store.getState()).toMatchObject({ body: 'keep me too', finished: false, failure: { kind: 'close' } });
    s.cancelClose();
    expect(s.store.getState().failure).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    error.mockRestore();
    s.dispose();
  });

  it('× during a send waits for it: a refused send keeps the composer open with its text, a sent one closes once', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const refusal = deferred<void>();
    const onSend = vi.fn(() => refusal.promise.then(() => Promise.reject(new Error('{"error":"smtp down"}'))));
    const onSaveDraft = vi.fn(async () => 'd1');
    const { s, onClose } = session({ onSend, onSaveDraft });
    s.edit('to', ['b@y.com']);
    s.edit('body', 'words');
    const sending = s.send();
    const closing = s.close();
    refusal.resolve();
    await sending;
    await closing;
    // The refused send's text went into a draft before closing, so nothing typed was dropped.
    expect(s.store.getState().failure).toEqual({ kind: 'send', detail: 'smtp down' });
    expect(onSaveDraft).toHaveBeenCalledWith(expect.objectContaining({ body: 'words' }));
    expect(onClose).toHaveBeenCalledTimes(1);

    const sent = session();
    sent.s.edit('to', ['b@y.com']);
    const ok = sent.s.send();
    const closeToo = sent.s.close();
    await ok;
    await closeToo;
    expect(sent.onClose).toHaveBeenCalledTimes(1);
    expect(sent.callbacks.onSaveDraft).not.toHaveBeenCalled();
    error.mockRestore();
    s.dispose();
    sent.s.dispose();
  });

  it('a save still running when Send is pressed leaves no draft behind', async () => {
    const daemon = fakeDraftDaemon();
    const gate = deferred<void>();
    const onSaveDraft = async (m: ComposedMessage) => {
      await gate.promise;
      return daemon.save(m);
    };
    const { s, onClose } = session({ onSaveDraft, onSend: daemon.send });
    s.edit('to', ['b@y.com']);
    s.edit('body', 'hello');
    await vi.advanceTimersByTimeAsync(5_000); // the autosave starts and waits on the daemon
    const sending = s.send();
    gate.resolve();
    await sending;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(daemon.sent).toHaveLength(1);
    expect(daemon.sent[0].draftId).toBe('d1');
    expect(daemon.drafts.size).toBe(0);
    expect(onClose).toHaveBeenCalledTimes(1);
    s.dispose();
  });

  it('text typed while an autosave runs is not counted as saved: closing saves it', async () => {
    const daemon = fakeDraftDaemon();
    const gate = deferred<void>();
    const saves: string[] = [];
    const onSaveDraft = async (m: ComposedMessage) => {
      saves.push(m.body);
      if (saves.length === 1) await gate.promise;
      return daemon.save(m);
    };
    const { s, onClose } = session({ onSaveDraft });
    s.edit('body', 'Hello');
    await vi.advanceTimersByTimeAsync(5_000); // the autosave of "Hello" waits on the daemon
    s.edit('body', 'Hello, world');
    gate.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.store.getState().draftId).toBe('d1');
    await s.close();
    expect(saves).toEqual(['Hello', 'Hello, world']);
    expect([...daemon.drafts.values()].map((m) => m.body)).toEqual(['Hello, world']);
    expect(onClose).toHaveBeenCalledTimes(1);
    s.dispose();
  });

  it('a save that was waiting when Send was pressed writes no draft', async () => {
    const daemon = fakeDraftDaemon();
    const gate = deferred<void>();
    const saves: ComposedMessage[] = [];
    const onSaveDraft = async (m: ComposedMessage) => {
      saves.push(m);
      if (saves.length === 1) await gate.promise;
      return daemon.save(m);
    };
    const { s, onClose } = session({ onSaveDraft, onSend: daemon.send });
    s.edit('to', ['b@y.com']);
    s.edit('body', 'hello');
    await vi.advanceTimersByTimeAsync(5_000); // the autosave runs and waits on the daemon
    const waiting = s.saveDraft(); // a save asked for meanwhile waits for it
    const sending = s.send();
    gate.resolve();
    await Promise.all([waiting, sending]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(saves).toHaveLength(1);
    expect(daemon.sent.map((m) => m.draftId)).toEqual(['d1']);
    expect(daemon.drafts.size).toBe(0);
    expect(onClose).toHaveBeenCalledTimes(1);
    s.dispose();
  });

  it('a failed send keeps the content and logs; nothing is sent without To', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onSend = vi.fn().mockRejectedValue(new Error('smtp'));
    const { s, onClose } = session({ onSend });
    s.edit('cc', ['c@x.com']);
    await s.send();
    expect(onSend).not.toHaveBeenCalled();
    s.edit('to', ['b@y.com']);
    await s.send();
    expect(error).toHaveBeenCalledWith('Failed to send email:', expect.any(Error));
    expect(onClose).not.toHaveBeenCalled();
    expect(s.store.getState()).toMatchObject({ to: ['b@y.com'], sending: false, failure: { kind: 'send', detail: 'smtp' } });
    error.mockRestore();
    s.dispose();
  });

  it('discard deletes the saved draft, then closes; without a draft it only closes', async () => {
    const onDiscardDraft = vi.fn(async () => {});
    const { s, onClose } = session({ onDiscardDraft });
    s.edit('body', 'x');
    await vi.advanceTimersByTimeAsync(5_000);
    await s.discard();
    expect(onDiscardDraft).toHaveBeenCalledWith('d1');
    expect(onClose).toHaveBeenCalledTimes(1);

    const fresh = session({ onDiscardDraft });
    await fresh.s.discard();
    expect(onDiscardDraft).toHaveBeenCalledTimes(1);
    expect(fresh.onClose).toHaveBeenCalledTimes(1);
    s.dispose();
    fresh.s.dispose();
  });
});
