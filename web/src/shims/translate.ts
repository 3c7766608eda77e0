// Message lookup by dotted key in a nested catalogue, with {{name}} and {name} placeholders.

export type Catalogue = { [key: string]: string | Catalogue };
export type TranslationValues = Record<string, string | number | boolean | null | undefined | Date>;

const own = (object: object, key: string) => Object.prototype.hasOwnProperty.call(object, key);
const PLACEHOLDER = /\{\{([A-Za-z0-9_]+)\}\}|\{([A-Za-z0-9_]+)\}/g;

/** Fills both placeholder forms from `values`; a name that `values` lacks is left as written. */
export function fillPlaceholders(text: string, values?: TranslationValues): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, double: string | undefined, single: string | undefined) => {
    const name = double ?? single ?? '';
    return own(values, name) ? String(values[name]) : whole;
  });
}

/**
 * The text at `namespace.key`; the key as asked (without the namespace) when the walk meets a
 * non-object, ends on a section or ends on an empty text.
 */
export function translate(messages: Catalogue, namespace: string | undefined, key: string, values?: TranslationValues): string {
  const path = (namespace ? `${namespace}.${key}` : key).split('.');
  let node: unknown = messages;
  for (const part of path) {
    if (typeof node !== 'object' || node === null || !own(node, part)) return key;
    node = (node as Record<string, unknown>)[part];
  }
  if (typeof node !== 'string' || node === '') return key;
  return fillPlaceholders(node, values);
}
