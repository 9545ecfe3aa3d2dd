// The five screens of the signed-in layout, in the order of the navigation, of Ctrl+1 to
// Ctrl+5 and of the bottom bar.

import { readChoice, writeChoice } from '../lib/prefs';

export const ScreenList = ['overview', 'connect', 'activity', 'sell', 'settings'] as const;

export type ScreenId = (typeof ScreenList)[number];

export function isScreenId(value: unknown): value is ScreenId {
  return typeof value === 'string' && (ScreenList as readonly string[]).includes(value);
}

/** The screen shown first: the remembered one, else Connect. */
export function rememberedScreen(): ScreenId {
  const tab = readChoice('tab');
  return isScreenId(tab) ? tab : 'connect';
}

export function rememberScreen(screen: ScreenId): void {
  writeChoice('tab', screen);
}
