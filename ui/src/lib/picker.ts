// The logic of the choice picker: folding for search (case and Vietnamese diacritics do not
// matter), matching, highlighting, grouping, keyboard moves and multiple picks. The views in
// src/controls/ChoicePicker.tsx only draw what these give.

export type Tone = 'ok' | 'warn' | 'off' | 'error';

export interface ChoiceOption {
  /** Unique within one list. */
  value: string;
  label: string;
  /** A second, monospaced line. */
  sublabel?: string;
  /** A short text at the right. */
  detail?: string;
  monoDetail?: boolean;
  /** An id for ToolLogo. */
  logo?: string;
  tone?: Tone;
  badge?: string;
  /** The heading the option is listed under. */
  group?: string;
  /** Extra search words. */
  keywords?: string;
}

/** Rows moved by PageDown and PageUp; a longer list gets a fixed height. */
export const PAGE_STEP = 8;

const COMBINING = /[\u0300-\u036f]/g;

function foldCodePoint(c: string): string {
  return c.normalize('NFD').replace(COMBINING, '').replace(/[đĐ]/g, 'd').toLowerCase();
}

/** The folded text, and for each of its UTF-16 units the source range of the code point it came from. */
export interface FoldedText {
  text: string;
  starts: number[];
  ends: number[];
}

export function foldMapped(source: string): FoldedText {
  let text = '';
  const starts: number[] = [];
  const ends: number[] = [];
  let at = 0;
  for (const c of source) {
    const end = at + c.length;
    const folded = foldCodePoint(c);
    for (let i = 0; i < folded.length; i += 1) {
      starts.push(at);
      ends.push(end);
    }
    text += folded;
    at = end;
  }
  return { text, starts, ends };
}

export function fold(source: string): string {
  return foldMapped(source).text;
}

/** The words of a query: folded, split at white space, empty words dropped. */
export function queryWords(query: string): string[] {
  return fold(query)
    .split(/\s+/)
    .filter((w) => w !== '');
}

function searchText(option: ChoiceOption): string {
  return [option.label, option.sublabel, option.detail, option.group, option.keywords]
    .filter((part): part is string => typeof part === 'string' && part !== '')
    .join(' ');
}

/** The options that hold every word of the query, in their order. */
export function filterOptions(options: readonly ChoiceOption[], query: string): ChoiceOption[] {
  const words = queryWords(query);
  if (words.length === 0) {
    return [...options];
  }
  return options.filter((option) => {
    const haystack = fold(searchText(option));
    return words.every((w) => haystack.includes(w));
  });
}

/** Ranges [start, end) of the source text to mark for these words, sorted and merged. */
export function highlightRanges(source: string, words: readonly string[]): [number, number][] {
  const { text, starts, ends } = foldMapped(source);
  const found: [number, number][] = [];
  for (const word of words) {
    if (word === '') continue;
    for (let i = text.indexOf(word); i !== -1; i = text.indexOf(word, i + 1)) {
      found.push([starts[i], ends[i + word.length - 1]]);
    }
  }
  found.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged: [number, number][] = [];
  for (const range of found) {
    const last = merged[merged.length - 1];
    if (last && range[0] <= last[1]) {
      last[1] = Math.max(last[1], range[1]);
    } else {
      merged.push([range[0], range[1]]);
    }
  }
  return merged;
}

export interface TextPiece {
  text: string;
  marked: boolean;
}

/** The source text cut into marked and plain pieces. */
export function highlightPieces(source: string, words: readonly string[]): TextPiece[] {
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const [start, end] of highlightRanges(source, words)) {
    if (start > at) pieces.push({ text: source.slice(at, start), marked: false });
    pieces.push({ text: source.slice(start, end), marked: true });
    at = end;
  }
  if (at < source.length) pieces.push({ text: source.slice(at), marked: false });
  return pieces;
}

export interface OptionGroup {
  /** null: the options without a group, shown without a heading. */
  group: string | null;
  options: ChoiceOption[];
}

/** Groups in the order of their first option; each keeps its options in order. */
export function groupOptions(options: readonly ChoiceOption[]): OptionGroup[] {
  const groups: OptionGroup[] = [];
  const byName = new Map<string | null, OptionGroup>();
  for (const option of options) {
    const name = typeof option.group === 'string' && option.group !== '' ? option.group : null;
    let entry = byName.get(name);
    if (!entry) {
      entry = { group: name, options: [] };
      byName.set(name, entry);
      groups.push(entry);
    }
    entry.options.push(option);
  }
  return groups;
}

/** The rows as the dialog lists them: filtered, then grouped. */
export function shownRows(options: readonly ChoiceOption[], query: string): ChoiceOption[] {
  return groupOptions(filterOptions(options, query)).flatMap((g) => g.options);
}

/**
 * The row active when the dialog opens: the first of the wanted values (the chosen one, or
 * the picks in the order they were picked) that is shown; else the first row.
 */
export function startRow(rows: readonly ChoiceOption[], wanted: readonly string[]): number {
  for (const value of wanted) {
    const at = rows.findIndex((o) => o.value === value);
    if (at !== -1) return at;
  }
  return 0;
}

const MOVES: Record<string, number> = {
  ArrowDown: 1,
  ArrowUp: -1,
  PageDown: PAGE_STEP,
  PageUp: -PAGE_STEP,
};

/** The active row after a key, kept within the shown rows; null for a key that does not move. */
export function moveActive(active: number, count: number, key: string): number | null {
  const step = MOVES[key];
  if (step === undefined) {
    return null;
  }
  if (count <= 0) {
    return 0;
  }
  return Math.min(count - 1, Math.max(0, active + step));
}

/** Adds a value at the end, or removes it; nothing is added once the maximum is reached. */
export function togglePick(picked: readonly string[], value: string, max?: number): string[] {
  if (picked.includes(value)) {
    return picked.filter((v) => v !== value);
  }
  if (max !== undefined && picked.length >= max) {
    return [...picked];
  }
  return [...picked, value];
}

export function allPicked(picked: readonly string[], shown: readonly string[]): boolean {
  return shown.length > 0 && shown.every((v) => picked.includes(v));
}

/**
 * "Pick all shown" / "Clear all shown": when every shown value is picked they are removed;
 * otherwise the shown values not picked yet are appended and the list is cut to the maximum.
 */
export function pickShown(picked: readonly string[], shown: readonly string[], max?: number): string[] {
  if (allPicked(picked, shown)) {
    return picked.filter((v) => !shown.includes(v));
  }
  const next = [...picked, ...shown.filter((v) => !picked.includes(v))];
  return max !== undefined ? next.slice(0, Math.max(0, max)) : next;
}
