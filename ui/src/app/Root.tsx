// The page's root until the shell and its screens arrive: it starts the session with the
// program (app_info), follows sign-in changes and shows the page's language switch.

import { useCallback, useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { BackendEvents, CommandClient, errorText } from '../lib/client';
import {
  Languages,
  chooseLanguage,
  pageLanguage,
  startLanguage,
  translator,
  watchLanguage,
  type Language,
} from '../lib/i18n';
import { LanguageContext, useLanguage } from '../lib/language';
import { useBackendEvent } from '../lib/useBackendEvent';

interface AppInfo {
  version: string;
  signedIn: boolean;
}

type Session = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; info: AppInfo };

function readAppInfo(answer: unknown): AppInfo {
  const raw = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  return {
    version: typeof raw.version === 'string' ? raw.version : '',
    signedIn: raw.signed_in === true,
  };
}

const NAV = ['overview', 'connect', 'activity', 'sell', 'settings'] as const;

export function Root() {
  const [language, setLanguage] = useState<Language>(pageLanguage());
  const [session, setSession] = useState<Session>({ state: 'loading' });
  const pair = useMemo(() => ({ language, t: translator(language) }), [language]);

  useEffect(() => watchLanguage(setLanguage), []);
  useLayoutEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const load = useCallback(() => {
    setSession({ state: 'loading' });
    CommandClient.appInfo(startLanguage()).then(
      (answer) => setSession({ state: 'ready', info: readAppInfo(answer) }),
      (error) => setSession({ state: 'failed', error: errorText(error) }),
    );
  }, []);

  useEffect(load, [load]);

  useBackendEvent(BackendEvents.auth, (payload) => {
    const status = (payload as { status?: unknown } | null)?.status;
    if (status === 'signed_in') {
      load();
    } else if (status === 'signed_out') {
      setSession((s) => (s.state === 'ready' ? { state: 'ready', info: { ...s.info, signedIn: false } } : s));
    }
  });

  return (
    <LanguageContext.Provider value={pair}>
      <main class="page" data-state={session.state}>
        <header class="page-head">
          <span class="mark" aria-hidden="true" />
          <span class="product">TOLVARA Connect</span>
        </header>
        {session.state === 'loading' && <p class="busy">{pair.t('common.loading')}</p>}
        {session.state === 'failed' && (
          <div class="notice error" role="alert">
            <p>{session.error}</p>
            <button type="button" onClick={load}>
              {pair.t('common.retry')}
            </button>
          </div>
        )}
        {session.state === 'ready' && !session.info.signedIn && <SignedOut />}
        {session.state === 'ready' && session.info.signedIn && <SignedIn version={session.info.version} />}
      </main>
    </LanguageContext.Provider>
  );
}

function SignedOut() {
  const { t } = useLanguage();
  const [status, setStatus] = useState<string | null>(null);

  // Sign-in progress matters only while this view is shown.
  useBackendEvent(BackendEvents.auth, (payload) => {
    const event = (payload ?? {}) as { status?: unknown; error?: { message?: unknown } | null };
    if (event.status === 'working') {
      setStatus(t('login.working'));
    } else if (event.status === 'failed') {
      const message = event.error && typeof event.error.message === 'string' ? event.error.message : null;
      setStatus(message !== null ? t('login.failed', { message }) : t('login.codeInvalid'));
    }
  });

  return (
    <section class="card" data-view="signed-out">
      <h1>{t('login.title')}</h1>
      <p class="muted">{t('login.description')}</p>
      {status !== null && (
        <p class="status" role="status">
          {status}
        </p>
      )}
      <LanguageSwitch />
    </section>
  );
}

function SignedIn({ version }: { version: string }) {
  const { t } = useLanguage();
  return (
    <section class="card" data-view="signed-in">
      <nav class="nav">
        {NAV.map((id) => (
          <span key={id} class="nav-item">
            {t(`nav.${id}`)}
          </span>
        ))}
      </nav>
      {version !== '' && <p class="muted">{t('settings.version', { version })}</p>}
      <LanguageSwitch />
    </section>
  );
}

function LanguageSwitch() {
  const { t, language } = useLanguage();
  return (
    <div class="segmented" role="group" aria-label={t('settings.language')}>
      {Languages.map((l) => (
        <button
          key={l.id}
          type="button"
          lang={l.id}
          aria-pressed={l.id === language}
          onClick={() => chooseLanguage(l.id)}
        >
          {l.name}
        </button>
      ))}
    </div>
  );
}
