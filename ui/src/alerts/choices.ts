// The stored switches of the background alerts and the low-balance amount.

import { readChoice, writeChoice } from '../lib/prefs';

export const AlertKinds = ['server', 'balance', 'plan', 'sell', 'drift', 'models', 'limits', 'updates', 'codex_catalog'] as const;
export type AlertKind = (typeof AlertKinds)[number];

/** The switch groups of the Settings screen, in order. */
export const AlertGroups: readonly { id: 'account' | 'tools' | 'app'; kinds: readonly AlertKind[] }[] = [
  { id: 'account', kinds: ['server', 'balance', 'plan', 'limits'] },
  { id: 'tools', kinds: ['drift', 'models', 'codex_catalog'] },
  { id: 'app', kinds: ['sell', 'updates'] },
];

/** On unless stored "off". */
export function alertOn(kind: AlertKind): boolean {
  return readChoice(`alerts.${kind}`) !== 'off';
}

export function setAlertOn(kind: AlertKind, on: boolean): void {
  writeChoice(`alerts.${kind}`, on ? 'on' : 'off');
}

/** An amount typed by people: blanks, "," and "_" between digits are left out; only above 0 counts. */
export function readAmount(text: string | null): number | null {
  if (text === null) return null;
  const cleaned = text.trim().replace(/[\s,_]/g, '');
  if (cleaned === '') return null;
  const n = Number(cleaned);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function balanceThreshold(): number | null {
  return readAmount(readChoice('alerts.balance_threshold'));
}

/** Stores the amount read from the text, or the empty text when it reads as none. */
export function storeThreshold(text: string): void {
  const amount = readAmount(text);
  writeChoice('alerts.balance_threshold', amount === null ? '' : String(amount));
}
