// Texts of the page: two language tables with the same keys, one translation routine,
// and the page's language (chosen, taken from the account, or Vietnamese).

import { CommandClient } from './client';
import { readPref, writePref } from './prefs';
import en from '../locales/en.json';
import vi from '../locales/vi.json';

export type Language = 'vi' | 'en';

/** The languages in the order of every language switch, with their own names. */
export const Languages: readonly { id: Language; name: string }[] = [
  { id: 'vi', name: 'Tiếng Việt' },
  { id: 'en', name: 'English' },
];

export type TextTable = { readonly [name: string]: string | TextTable };

export const TABLES: Readonly<Record<Language, TextTable>> = { vi, en };

export type TextParams = Readonly<Record<string, unknown>>;
export type Translate = (key: string, params?: TextParams) => string;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function hasOwn(obj: object, name: string): boolean {
  return Object.prototype.hasOwnProperty.call(obj, name);
}

/**
 * The text at key in the language's table with its placeholders filled. A missing key, a key
 * that names a section, or an unknown language gives the key itself; there is no fallback to
 * the other language. A placeholder without a matching parameter stays as written.
 */
export function translate(language: string, key: string, params?: TextParams): string {
  const table = hasOwn(TABLES, language) ? TABLES[language as Language] : undefined;
  let node: string | TextTable | undefined = table;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string' || !hasOwn(node, part)) {
      return key;
    }
    node = node[part];
  }
  if (typeof node !== 'string') {
    return key;
  }
  if (params === undefined || params === null) {
    return node;
  }
  return node.replace(PLACEHOLDER, (whole, name: string) =>
    hasOwn(params, name) ? String(params[name]) : whole,
  );
}

export function localeTag(language: string): string {
  return language === 'en' ? 'en-US' : 'vi-VN';
}

function asLanguage(value: string | null): Language | null {
  return value === 'vi' || value === 'en' ? value : null;
}

/** The language the user chose, if any. */
export function chosenLanguage(): Language | null {
  return asLanguage(readPref('lang'));
}

/** The language the page starts in. */
export function startLanguage(): Language {
  return chosenLanguage() ?? asLanguage(readPref('account_lang')) ?? 'vi';
}

// The page's current language. The shell renders from it and re-renders on change.
let current: Language = 'vi';
const watchers = new Set<(language: Language) => void>();

export function pageLanguage(): Language {
  return current;
}

/** Makes language the page's language without storing a choice (start, account language). */
export function setPageLanguage(language: Language): void {
  if (language === current) {
    return;
  }
  current = language;
  for (const watcher of [...watchers]) {
    watcher(language);
  }
}

export function watchLanguage(watcher: (language: Language) => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

/** The user's own choice: page language, tva.lang, and the program's copy. */
export function chooseLanguage(language: Language): void {
  setPageLanguage(language);
  writePref('lang', language);
  CommandClient.setLanguage(language).catch(() => undefined);
}

/**
 * After sign-in: the account's language becomes the page's language, unless the user chose
 * one. It is remembered for the next start and handed to the program.
 */
export function adoptAccountLanguage(locale: unknown): void {
  const language = typeof locale === 'string' ? asLanguage(locale) : null;
  if (language === null || chosenLanguage() !== null) {
    return;
  }
  writePref('account_lang', language);
  setPageLanguage(language);
  CommandClient.setLanguage(language).catch(() => undefined);
}

export function translator(language: Language): Translate {
  return (key, params) => translate(language, key, params);
}
