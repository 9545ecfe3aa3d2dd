// The root of the page: decides what fills the window, keeps the page-wide state, and turns
// the program's events and actions and the keyboard into page changes.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { DesktopAlerts as DesktopAlertsView } from '../alerts/DesktopAlerts';
import { BusyLine, Notice } from '../controls/marks';
import { readAppInfo, readUpdateStatus, type AppInfo, type UpdateStatus } from '../lib/appInfo';
import { BackendEvents, CommandClient, errorText, readSessionWaiting } from '../lib/client';
import { adoptAccountLanguage, chosenLanguage, pageLanguage, startLanguage, translator, watchLanguage, type Language } from '../lib/i18n';
import { LanguageContext } from '../lib/language';
import { applyTheme, storedTheme, writePref, type Theme } from '../lib/prefs';
import { readAccountSummary } from '../lib/summary';
import { trayLines, type TrayTool } from '../lib/tray';
import { useBackendEvent } from '../lib/useBackendEvent';
import { loadReleaseNotes } from '../notes/load';
import { SessionContext, ShellContext, signedOutGuard, type Guard, type Session, type ShellValue } from './context';
import { DialogHost } from './dialogs';
import { AgentSignInDialog } from './overlays';
import { ProductMark } from './icons';
import { queueIntent, sellActionSource } from './intents';
import { programAction, shellShortcut, type DialogName, type ShellEffect } from './keys';
import { LoginScreen } from './LoginScreen';
import { rememberScreen, rememberedScreen, isScreenId, type ScreenId } from './screens';
import { afterFirstDraw } from './screenViews';
import { SignedInLayout } from './SignedInLayout';
import { Toasts } from './toasts';
import { UpdateRequiredScreen } from './UpdateRequiredScreen';

type Auth = 'loading' | 'signed_out' | 'signed_in';

const TRAY_FIRST_MS = 15_000;
const TRAY_EVERY_MS = 300_000;

const ignore = () => undefined;

function useTheme(): [Theme, (theme: Theme) => void] {
  const [theme, setTheme] = useState<Theme>(storedTheme);
  useEffect(() => {
    applyTheme(theme);
    CommandClient.setTheme(theme).catch(ignore);
    if (theme !== 'system' || typeof matchMedia !== 'function') return undefined;
    // Following the system: its dark-mode switch applies again, without telling the program.
    const query = matchMedia('(prefers-color-scheme: dark)');
    const follow = () => applyTheme('system');
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, [theme]);
  const chooseTheme = useCallback((next: Theme) => {
    writePref('theme', next);
    setTheme(next);
  }, []);
  return [theme, chooseTheme];
}

/**
 * The status lines of the tray: cleared while signed out, refreshed while signed in. While the
 * page loads they stay as they are: a page loaded again after its process died finds them
 * set, and a page that dies before it knows more must not leave them empty.
 */
function useTrayLines(auth: Auth, language: Language, guard: Guard): void {
  const cleared = useRef(false);
  useEffect(() => {
    if (auth === 'loading') return undefined;
    if (auth === 'signed_out') {
      if (!cleared.current) {
        cleared.current = true;
        CommandClient.trayStatus([]).catch(ignore);
      }
      return undefined;
    }
    cleared.current = false;
    let current = true;
    let timer: ReturnType<typeof setTimeout>;
    const update = () => {
      Promise.all([guard(() => CommandClient.summary()), CommandClient.detectTools().catch(() => null)]).then(([summary, tools]) => {
        if (current) {
          const found = Array.isArray(tools) ? (tools as TrayTool[]) : null;
          CommandClient.trayStatus(trayLines(readAccountSummary(summary), language, found)).catch(ignore);
        }
      }, ignore);
      timer = setTimeout(update, TRAY_EVERY_MS);
    };
    timer = setTimeout(update, TRAY_FIRST_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [auth, language, guard]);
}

export function AppShell() {
  const [language, setLanguage] = useState<Language>(pageLanguage);
  const [theme, chooseTheme] = useTheme();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [auth, setAuth] = useState<Auth>('loading');
  const [screen, setScreen] = useState<ScreenId>(rememberedScreen);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [updates, setUpdates] = useState<UpdateStatus | null>(null);
  const [dialog, setDialog] = useState<DialogName | null>(null);
  const [refreshTick, setRefreshTick] = useState(0);
  const [signOutError, setSignOutError] = useState<string | null>(null);
  const infoRef = useRef(info);
  infoRef.current = info;
  const pair = useMemo(() => ({ language, t: translator(language) }), [language]);

  useEffect(() => watchLanguage(setLanguage), []);
  useLayoutEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const signedOut = useCallback((failure?: unknown) => {
    setSignOutError(failure === undefined ? null : errorText(failure));
    setAuth('signed_out');
  }, []);

  // The shell's own service calls: a session the service ended sends the page to sign-in.
  const guard: Guard = useCallback(<T,>(call: () => Promise<T>) => signedOutGuard(() => signedOut(), call), [signedOut]);

  const switchScreen = useCallback((id: ScreenId) => {
    setScreen(id);
    rememberScreen(id);
  }, []);

  const applyEffect = useCallback(
    (effect: ShellEffect) => {
      switch (effect.kind) {
        case 'palette':
          setPaletteOpen(true);
          break;
        case 'refresh':
          setRefreshTick((n) => n + 1);
          break;
        case 'screen':
          switchScreen(effect.screen);
          break;
        case 'dialog':
          setDialog(effect.dialog);
          break;
        case 'sell':
          queueIntent({ kind: 'sell-source', source: effect.source });
          switchScreen('sell');
          break;
        default:
      }
    },
    [switchScreen],
  );

  // Start: who is signed in, and what the program is.
  const loadInfo = useCallback(() => {
    setStartError(null);
    CommandClient.appInfo(startLanguage()).then(
      (answer) => {
        const next = readAppInfo(answer);
        setInfo(next);
        setAuth(next.signed_in ? 'signed_in' : 'signed_out');
      },
      (error) => setStartError(errorText(error)),
    );
  }, []);
  useEffect(loadInfo, [loadInfo]);

  useBackendEvent(BackendEvents.auth, (payload) => {
    const status = typeof payload === 'object' && payload !== null ? (payload as { status?: unknown }).status : undefined;
    if (status === 'signed_in') {
      setAuth('signed_in');
      setSignOutError(null);
      CommandClient.appInfo(startLanguage()).then(
        (answer) => setInfo(readAppInfo(answer)),
        (error) => {
          if (infoRef.current === null) setStartError(errorText(error));
        },
      );
    } else if (status === 'signed_out') {
      setAuth('signed_out');
    }
  });

  // A call waits for another copy of the program that holds the session.
  const [waitingForOtherCopy, setWaitingForOtherCopy] = useState(false);
  useBackendEvent(BackendEvents.sessionWaiting, (payload) => setWaitingForOtherCopy(readSessionWaiting(payload)));

  const updatesHeard = useRef(false);
  useBackendEvent(BackendEvents.updates, (payload) => {
    updatesHeard.current = true;
    setUpdates(readUpdateStatus(payload));
  });
  useEffect(() => {
    CommandClient.updatesStatus().then((answer) => {
      if (!updatesHeard.current) setUpdates(readUpdateStatus(answer));
    }, ignore);
  }, []);

  useBackendEvent(BackendEvents.action, (payload) => {
    const effect = programAction(payload);
    if (effect === null) return;
    if (effect.kind === 'sell') {
      // The action was also kept for take_pending_action: clear it.
      CommandClient.takePendingAction().catch(ignore);
    }
    applyEffect(effect);
  });

  // Each sign-in: the account's language (unless one was chosen) and a kept action.
  useEffect(() => {
    if (auth !== 'signed_in') return;
    if (chosenLanguage() === null) {
      guard(() => CommandClient.summary()).then((answer) => adoptAccountLanguage(readAccountSummary(answer).user.locale), ignore);
    }
    CommandClient.takePendingAction().then((answer) => {
      const source = sellActionSource(answer);
      if (source !== null) applyEffect({ kind: 'sell', source });
    }, ignore);
  }, [auth]);

  useEffect(() => {
    const openTab = (event: Event) => {
      const id = (event as CustomEvent).detail;
      if (isScreenId(id)) switchScreen(id);
    };
    const refresh = () => setRefreshTick((n) => n + 1);
    addEventListener('tva:open-tab', openTab);
    addEventListener('tva:refresh', refresh);
    return () => {
      removeEventListener('tva:open-tab', openTab);
      removeEventListener('tva:refresh', refresh);
    };
  }, [switchScreen]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const effect = shellShortcut(event, info ? info.os : null, auth === 'signed_in');
      if (effect !== null) {
        event.preventDefault();
        applyEffect(effect);
      }
    };
    addEventListener('keydown', onKeyDown);
    return () => removeEventListener('keydown', onKeyDown);
  }, [info, auth, applyEffect]);

  useTrayLines(auth, language, guard);

  // The background watchers start once the first screen (not the loading view) is drawn.
  const started = auth !== 'loading' && info !== null;
  const [drawn, setDrawn] = useState(false);
  useEffect(() => (started && !drawn ? afterFirstDraw(() => setDrawn(true)) : undefined), [started]);
  const [Alerts, setAlerts] = useState<typeof DesktopAlertsView | null>(null);
  useEffect(() => {
    if (drawn) import('../alerts/DesktopAlerts').then((m) => setAlerts(() => m.DesktopAlerts), ignore);
  }, [drawn]);

  // The release notes open by themselves once after the version changed.
  const version = info?.version ?? '';
  useEffect(() => {
    if (version === '' || !drawn) return;
    loadReleaseNotes().then((notes) => {
      if (notes.takeVersionChange(version, startLanguage())) setDialog('whats_new');
    }, ignore);
  }, [version, drawn]);

  const shell: ShellValue = useMemo(
    () => ({ openDialog: setDialog, refreshTick, theme, chooseTheme, updates }),
    [refreshTick, theme, chooseTheme, updates],
  );
  const session: Session | null = useMemo(() => (info ? { info, signedOut } : null), [info, signedOut]);

  let view;
  if (updates?.required) {
    view = <UpdateRequiredScreen updates={updates} />;
  } else if (auth === 'loading' || info === null) {
    view = <StartView error={startError} onRetry={loadInfo} />;
  } else if (auth === 'signed_out') {
    view = <LoginScreen info={info} initialError={signOutError} />;
  } else {
    view = (
      <SessionContext.Provider value={session}>
        <SignedInLayout
          screen={screen}
          onScreen={switchScreen}
          os={info.os}
          paletteOpen={paletteOpen}
          onPaletteOpen={() => setPaletteOpen(true)}
          onPaletteClose={() => setPaletteOpen(false)}
        />
      </SessionContext.Provider>
    );
  }

  return (
    <LanguageContext.Provider value={pair}>
      <ShellContext.Provider value={shell}>
        {view}
        {waitingForOtherCopy && (
          <div class="other-copy-wait" data-note="waiting-for-other-copy">
            <Notice>{translator(language)('common.waitingForOtherCopy')}</Notice>
          </div>
        )}
        <DialogHost dialog={dialog} onClose={() => setDialog(null)} info={info} updates={updates} />
        {drawn && <AgentSignInDialog signedIn={auth === 'signed_in'} />}
        {Alerts && <Alerts signedIn={auth === 'signed_in'} info={info} language={language} />}
        <Toasts />
      </ShellContext.Provider>
    </LanguageContext.Provider>
  );
}

/** Loading, or the failed start with "Try again". */
function StartView({ error, onRetry }: { error: string | null; onRetry: () => void }) {
  const t = translator(pageLanguage());
  return (
    <main class="centered-view" data-view={error === null ? 'loading' : 'start-failed'}>
      <ProductMark size={3} />
      {error === null ? (
        <BusyLine>{t('common.loading')}</BusyLine>
      ) : (
        <Notice
          tone="error"
          action={
            <button type="button" class="button" onClick={onRetry}>
              {t('common.retry')}
            </button>
          }
        >
          {error}
        </Notice>
      )}
    </main>
  );
}
