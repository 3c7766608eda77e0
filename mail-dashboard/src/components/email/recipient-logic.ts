// Turning typed and pasted text into recipient addresses.

/** The list after committing `typed`: trimmed, lower-cased, added once when it holds "@". */
export function commitAddress(list: readonly string[], typed: string): string[] {
  const address = typed.trim().toLowerCase();
  if (address === '' || !address.includes('@') || list.includes(address)) return list as string[];
  return [...list, address];
}

/** The list after pasting `text`: every part holding "@", split at commas, semicolons and blanks. */
export function pasteAddresses(list: readonly string[], text: string): string[] {
  let next = list as string[];
  for (const part of text.split(/[,;\s]+/)) {
    if (part.includes('@')) next = commitAddress(next, part);
  }
  return next;
}

/** Keys that commit the typed text instead of being typed. */
export const COMMIT_KEYS: ReadonlySet<string> = new Set(['Enter', ',', ' ', 'Tab']);

export const SEARCH_DELAY_MS = 300;
export const CLOSE_DELAY_MS = 200;
export const MIN_SEARCH_LENGTH = 2;

export interface ContactSuggestion {
  name?: string;
  email: string;
}

/** The suggestions in a contact search answer: its structured content when that is a list. */
export function suggestionsFrom(answer: unknown): ContactSuggestion[] | null {
  const structured = (answer as { _meta?: { structuredContent?: unknown } } | null | undefined)?._meta?.structuredContent;
  if (!Array.isArray(structured)) return null;
  return structured
    .filter((s): s is Record<string, unknown> => typeof s === 'object' && s !== null && typeof (s as { email?: unknown }).email === 'string')
    .map((s) => ({ email: s.email as string, ...(typeof s.name === 'string' ? { name: s.name } : {}) }));
}
