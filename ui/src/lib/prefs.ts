// Values the page keeps in the webview's local storage. Every key starts with "tva.";
// values are texts. Storage that the webview refuses counts as empty and never throws.

const PREFIX = 'tva.';
const CHOICE = 'choice.';

function storage(): Storage | null {
  try {
    const s = (globalThis as { localStorage?: Storage }).localStorage;
    return s ?? null;
  } catch {
    return null;
  }
}

/** tva.<name>, or null when absent or unreadable. */
export function readPref(name: string): string | null {
  try {
    const value = storage()?.getItem(PREFIX + name);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

/** Stores tva.<name>; a refused write is ignored. */
export function writePref(name: string, value: string): void {
  try {
    storage()?.setItem(PREFIX + name, String(value));
  } catch {
    // quota or privacy refusal: keep going without it
  }
}

/** tva.choice.<id>: the remembered choices of the screens. */
export function readChoice(id: string): string | null {
  return readPref(CHOICE + id);
}

export function writeChoice(id: string, text: string): void {
  writePref(CHOICE + id, text);
}

export type Theme = 'system' | 'light' | 'dark';
export const THEMES: readonly Theme[] = ['system', 'light', 'dark'];

export function storedTheme(): Theme {
  const value = readPref('theme');
  return (THEMES as readonly string[]).includes(value ?? '') ? (value as Theme) : 'system';
}

function systemPrefersDark(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

/** Puts the theme on the document: class "dark" or "light" and the matching colour scheme. */
export function applyTheme(theme: Theme): 'dark' | 'light' {
  const dark = theme === 'dark' || (theme === 'system' && systemPrefersDark());
  const mode = dark ? 'dark' : 'light';
  const root = globalThis.document?.documentElement;
  if (root) {
    root.classList.add(mode);
    root.classList.remove(dark ? 'light' : 'dark');
    root.style.colorScheme = mode;
  }
  return mode;
}
