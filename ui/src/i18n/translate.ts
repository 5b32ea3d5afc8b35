// Text lookup: the locale's table, then English, then the key itself; {name} placeholders filled
// from the values, unknown names left as written.

import { en, type TextKey } from "./en";
import { zhHans } from "./zhHans";

export type Locale = "en" | "zh-Hans";

export type TextValues = Record<string, string | number>;

const TABLES: Record<Locale, Record<string, string>> = { en, "zh-Hans": zhHans };

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function hasText(key: string): boolean {
  return Object.prototype.hasOwnProperty.call(en, key);
}

export function fill(template: string, values?: TextValues): string {
  if (!values) return template;
  return template.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

export function translate(locale: Locale, key: TextKey | string, values?: TextValues): string {
  const own = TABLES[locale] ?? en;
  const template = Object.prototype.hasOwnProperty.call(own, key)
    ? own[key]!
    : hasText(key)
      ? (en as Record<string, string>)[key]!
      : key;
  return fill(template, values);
}

/** The key ending in "One" for exactly 1, else the plural key with n. */
export function countText(locale: Locale, pluralKey: TextKey, oneKey: TextKey, n: number, values?: TextValues): string {
  return n === 1
    ? translate(locale, oneKey, values)
    : translate(locale, pluralKey, { n, ...values });
}

/** The text of a result, plan or error code; the bare code when it has none. */
export function codeText(locale: Locale, code: string): string {
  const key = `code.${code}`;
  return hasText(key) ? translate(locale, key) : code;
}

/** The short tag of a note, else its code text. */
export function tagText(locale: Locale, code: string): string {
  const key = `tag.${code}`;
  return hasText(key) ? translate(locale, key) : codeText(locale, code);
}
