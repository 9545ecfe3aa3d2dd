// What the shell hands down to the screens: the dialog opener, the refresh counter, the
// theme, and (inside the signed-in layout only) the session.

import { createContext } from 'preact';
import { useCallback, useContext } from 'preact/hooks';
import { isApiError } from '../lib/client';
import type { AppInfo, UpdateStatus } from '../lib/appInfo';
import type { Theme } from '../lib/prefs';
import type { DialogName } from './keys';

export interface ShellValue {
  openDialog: (name: DialogName) => void;
  /** Rises by one on every refresh request; screens reload their data when it does. */
  refreshTick: number;
  theme: Theme;
  /** Stores the theme choice; the shell applies it. */
  chooseTheme: (theme: Theme) => void;
  /** The program's last update status, none before the first. */
  updates: UpdateStatus | null;
}

export const ShellContext = createContext<ShellValue>({
  openDialog: () => undefined,
  refreshTick: 0,
  theme: 'system',
  chooseTheme: () => undefined,
  updates: null,
});

export function useShell(): ShellValue {
  return useContext(ShellContext);
}

export interface Session {
  info: AppInfo;
  /** Back to the sign-in screen; a failure (of a sign-out) is shown there. */
  signedOut: (failure?: unknown) => void;
}

export const SessionContext = createContext<Session | null>(null);

export function useSession(): Session {
  const session = useContext(SessionContext);
  if (session === null) {
    throw new Error('useSession outside the signed-in shell');
  }
  return session;
}

/** Runs a service call; a "signed_out" failure first sends the page to sign-in, then is passed on. */
export async function signedOutGuard<T>(signedOut: () => void, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    if (isApiError(error) && error.kind === 'signed_out') {
      signedOut();
    }
    throw error;
  }
}

/** A service call run through signedOutGuard. */
export type Guard = <T>(call: () => Promise<T>) => Promise<T>;

/** signedOutGuard bound to the current session. */
export function useSignedOutGuard(): Guard {
  const { signedOut } = useSession();
  return useCallback(<T,>(call: () => Promise<T>) => signedOutGuard(() => signedOut(), call), [signedOut]);
}
