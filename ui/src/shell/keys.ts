// What the shell makes of key presses and of the program's actions. Pure: the shell applies
// the effect.

import { ScreenList, isScreenId, type ScreenId } from './screens';
import { sellActionSource } from './intents';

export type DialogName = 'updates' | 'whats_new' | 'diagnostics' | 'close';

export type ShellEffect =
  | { kind: 'palette' }
  | { kind: 'refresh' }
  | { kind: 'screen'; screen: ScreenId }
  | { kind: 'dialog'; dialog: DialogName }
  | { kind: 'sell'; source: string };

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** Ctrl+K (Cmd+K on macOS), never with Alt or Shift. */
export function paletteShortcut(event: KeyPress, os: string): boolean {
  if (event.altKey || event.shiftKey || event.key.toLowerCase() !== 'k') {
    return false;
  }
  return os === 'macos' ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

/**
 * The effect of a key press, or null. os is the `os` of AppInfo; nothing happens before it is
 * known. The refresh and screen keys are not taken on macOS.
 */
export function shellShortcut(event: KeyPress, os: string | null, signedIn: boolean): ShellEffect | null {
  if (os === null) return null;
  if (paletteShortcut(event, os)) {
    return signedIn ? { kind: 'palette' } : null;
  }
  if (os === 'macos') return null;
  if (event.key === 'F5') return { kind: 'refresh' };
  if (!event.ctrlKey || event.altKey) return null;
  if (event.key === 'r' || event.key === 'R') return { kind: 'refresh' };
  if (event.key === ',') return { kind: 'screen', screen: 'settings' };
  const place = '12345'.indexOf(event.key);
  if (event.key.length === 1 && place !== -1) return { kind: 'screen', screen: ScreenList[place] };
  return null;
}

const ACTION_DIALOGS: Record<string, DialogName> = {
  check_updates: 'updates',
  whats_new: 'whats_new',
  diagnostics: 'diagnostics',
  ask_close: 'close',
};

/** The effect of an "app://action" text, or null for one the shell does not handle. */
export function programAction(action: unknown): ShellEffect | null {
  if (typeof action !== 'string') return null;
  if (action.startsWith('sell:')) {
    const source = sellActionSource(action);
    return source === null ? null : { kind: 'sell', source };
  }
  if (action === 'palette') return { kind: 'palette' };
  if (action === 'refresh') return { kind: 'refresh' };
  if (Object.prototype.hasOwnProperty.call(ACTION_DIALOGS, action)) {
    return { kind: 'dialog', dialog: ACTION_DIALOGS[action] };
  }
  if (action.startsWith('tab:')) {
    const screen = action.slice(4);
    return isScreenId(screen) ? { kind: 'screen', screen } : null;
  }
  return null;
}
