// The text shown for a failure: the error's own message when it has one, never "undefined" or
// "[object Object]".

export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error.trim() !== '' ? error : fallback;
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string' && message.trim() !== '') return message;
  }
  return fallback;
}

export const DAEMON_UNREACHABLE = '메일 서비스에 연결하지 못했습니다. 연결 상태를 확인한 뒤 다시 시도하세요.';

/** Whether a daemon request failed without any answer (the browser's network error), not with a refusal. */
export function isUnreachable(error: unknown): boolean {
  return error instanceof TypeError;
}

/**
 * The text of a failed daemon request: the daemon's or the shell's own words, a sentence when the
 * daemon could not be reached at all (the browser's network error), else `fallback`.
 */
export function requestErrorText(error: unknown, fallback: string): string {
  if (isUnreachable(error)) return DAEMON_UNREACHABLE;
  return errorText(error, fallback);
}

/**
 * The daemon's own words in a failure whose message is the daemon's JSON reply (a refused send
 * carries the reply as its text): its `error`, `error.message` or `message`; otherwise as
 * `requestErrorText`.
 */
export function daemonErrorText(error: unknown, fallback: string): string {
  const text = requestErrorText(error, fallback);
  if (!text.startsWith('{')) return text;
  try {
    const reply: unknown = JSON.parse(text);
    if (typeof reply === 'object' && reply !== null) {
      const { error: inner, message } = reply as { error?: unknown; message?: unknown };
      if (typeof inner === 'string' && inner.trim() !== '') return inner;
      if (typeof inner === 'object' && inner !== null) {
        const nested = (inner as { message?: unknown }).message;
        if (typeof nested === 'string' && nested.trim() !== '') return nested;
      }
      if (typeof message === 'string' && message.trim() !== '') return message;
    }
  } catch {
    // Not JSON after all: the text as it is.
  }
  return text;
}
