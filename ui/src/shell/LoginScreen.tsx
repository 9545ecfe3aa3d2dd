// The sign-in screen: sign-in happens in the browser; a code box covers the case where the
// browser cannot hand the sign-in back to the app.

import { useState } from 'preact/hooks';
import { BusyButton, BusyLine, Notice } from '../controls/marks';
import { BackendEvents, CommandClient, errorText, isApiError } from '../lib/client';
import type { AppInfo } from '../lib/appInfo';
import { Languages, chooseLanguage, type Translate } from '../lib/i18n';
import { useLanguage } from '../lib/language';
import { useBackendEvent } from '../lib/useBackendEvent';
import { ProductMark } from './icons';

export const CODE_LENGTH = 9;

/** The code box keeps what was typed upper-cased and cut to 9 characters. */
export function typedCode(text: string): string {
  return text.toUpperCase().slice(0, CODE_LENGTH);
}

/** A code can be sent once it has exactly 8 letters and digits, separators aside. */
export function codeComplete(code: string): boolean {
  return code.replace(/[^A-Za-z0-9]/g, '').length === 8;
}

const INVALID_CODE_STATUSES = [400, 401, 404];

/**
 * The text of a failed sign-in event: the failure's message when the event carries an error,
 * even one without a message; the invalid-code text only when it carries none.
 */
function failedEventText(cause: unknown, t: Translate): string {
  if (cause === null || cause === undefined) return t('login.codeInvalid');
  if (typeof cause === 'string') return t('login.failed', { message: cause });
  const message = typeof cause === 'object' ? (cause as { message?: unknown }).message : undefined;
  return t('login.failed', { message: typeof message === 'string' ? message : '' });
}

type Phase = 'idle' | 'waiting' | 'working';

export function LoginScreen({ info, initialError = null }: { info: AppInfo; initialError?: string | null }) {
  const { t, language } = useLanguage();
  const [phase, setPhase] = useState<Phase>('idle');
  const [error, setError] = useState<string | null>(initialError);
  const [code, setCode] = useState('');

  const failed = (e: unknown) => setError(t('login.failed', { message: errorText(e) }));

  const start = () => {
    setError(null);
    CommandClient.authStart(language).then(() => setPhase('waiting'), failed);
  };

  const reopen = () => {
    CommandClient.authReopen().catch(start);
  };

  const cancel = () => {
    CommandClient.authCancel().catch(() => undefined);
    setPhase('idle');
    setCode('');
    setError(null);
  };

  const submit = () => {
    if (!codeComplete(code) || phase === 'working') return;
    setPhase('working');
    setError(null);
    // Success shows up as "auth://changed".
    CommandClient.authSubmitCode(code).catch((e: unknown) => {
      setPhase('waiting');
      if (isApiError(e) && INVALID_CODE_STATUSES.includes(e.status as number)) {
        setError(t('login.codeInvalid'));
      } else {
        failed(e);
      }
    });
  };

  useBackendEvent(BackendEvents.auth, (payload) => {
    const event = typeof payload === 'object' && payload !== null ? (payload as { status?: unknown; error?: unknown }) : {};
    if (event.status === 'working') {
      setPhase('working');
      setError(null);
    } else if (event.status === 'failed') {
      setPhase('waiting');
      setError(failedEventText(event.error, t));
    }
  });

  const working = phase === 'working';

  return (
    <main class="centered-view">
      <section class="login" data-view="sign-in" data-phase={phase}>
        <ProductMark size={3} />
        <h1>{t('login.title')}</h1>
        <p class="muted">{t('login.description')}</p>

        {phase === 'idle' ? (
          <button type="button" class="button primary wide" onClick={start}>
            {t('login.button')}
          </button>
        ) : (
          <div class="login-panel">
            {working ? (
              <BusyLine>{t('login.working')}</BusyLine>
            ) : (
              <>
                <BusyLine>{t('login.waiting')}</BusyLine>
                <p class="muted small">{t('login.waitingHint')}</p>
              </>
            )}
            <div class="button-row">
              <button type="button" class="button" disabled={working} onClick={reopen}>
                {t('login.reopen')}
              </button>
              <button type="button" class="button" onClick={cancel}>
                {t('common.cancel')}
              </button>
            </div>
            <form
              class="code-form"
              onSubmit={(event) => {
                event.preventDefault();
                submit();
              }}
            >
              <label for="sign-in-code">{t('login.codeTitle')}</label>
              <div class="code-row">
                <input
                  id="sign-in-code"
                  class="code-input"
                  type="text"
                  value={code}
                  placeholder="XXXX-XXXX"
                  maxLength={CODE_LENGTH}
                  autocomplete="one-time-code"
                  autocapitalize="characters"
                  spellcheck={false}
                  onInput={(event) => {
                    const next = typedCode(event.currentTarget.value);
                    // Also when the state does not change (a tenth character): the box shows the kept text.
                    event.currentTarget.value = next;
                    setCode(next);
                  }}
                />
                <BusyButton class="button primary" type="submit" busy={working} disabled={!codeComplete(code)}>
                  {t('login.submit')}
                </BusyButton>
              </div>
            </form>
          </div>
        )}

        {error !== null && <Notice tone="error">{error}</Notice>}
        {!info.persistent_session && <Notice tone="warning">{t('login.notPersistent')}</Notice>}

        <p class="sign-up">
          {t('login.noAccount')}{' '}
          <button type="button" class="link" onClick={() => CommandClient.openWeb(`/${language}/register`).catch((e: unknown) => setError(errorText(e)))}>
            {t('login.signUp')}
          </button>
        </p>

        <LanguageSwitch />
      </section>
    </main>
  );
}

/** One button per language, each in its own name; the current one is pressed. */
export function LanguageSwitch() {
  const { t, language } = useLanguage();
  return (
    <div class="language-switch" role="group" aria-label={t('settings.language')}>
      {Languages.map((l) => (
        <button key={l.id} type="button" class="button small" lang={l.id} aria-pressed={l.id === language} onClick={() => chooseLanguage(l.id)}>
          {l.name}
        </button>
      ))}
    </div>
  );
}
