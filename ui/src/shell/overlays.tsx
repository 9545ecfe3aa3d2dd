// What the shell layers over the screens: the agent sign-in question, the update dialog and
// banner, and the diagnostic report.

import { useEffect, useRef, useState } from 'preact/hooks';
import { CodeBlock } from '../controls/copy';
import { ModalDialog } from '../controls/dialog';
import { BusyButton, BusyLine, Notice } from '../controls/marks';
import type { UpdateStatus } from '../lib/appInfo';
import { BackendEvents, CommandClient, errorText } from '../lib/client';
import type { Translate } from '../lib/i18n';
import { useLanguage } from '../lib/language';
import { useBackendEvent } from '../lib/useBackendEvent';
import { LeftAsideNote, downloadProgress, useUpdateInstall } from '../screens/settings/updates';
import { ProductMark } from './icons';
import { showToast } from './toasts';

const ignore = () => undefined;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

const KNOWN_AGENTS: Record<string, string> = {
  'tolvara-cli': 'overview.suite.cli',
  'tolvara-ide': 'overview.suite.ide',
  'tolvara-vscode': 'overview.suite.extension',
};

/** The name of the app asking: the service's name for it, else ours for the maker's own, else its id. */
export function agentAppName(request: Obj, inspection: Obj | null, t: Translate): string {
  const named = text(inspection?.client_name);
  if (named !== null) return named;
  const id = typeof request.client_id === 'string' ? request.client_id : '';
  return id in KNOWN_AGENTS ? t(KNOWN_AGENTS[id]) : id;
}

export function AgentSignInDialog({ signedIn }: { signedIn: boolean }) {
  const { t } = useLanguage();
  const [request, setRequest] = useState<Obj | null>(null);
  const [inspection, setInspection] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<'allow' | 'deny' | 'browser' | null>(null);
  const reads = useRef(0);

  const read = () => {
    const mine = ++reads.current;
    setInspection(null);
    setError(null);
    CommandClient.agentSignInPending().then(
      (answer) => mine === reads.current && setRequest(isObj(answer) ? answer : null),
      () => mine === reads.current && setRequest(null),
    );
  };
  useEffect(read, []);
  useBackendEvent(BackendEvents.agentSignIn, read);

  useEffect(() => {
    if (request === null || !signedIn) return undefined;
    let current = true;
    CommandClient.agentSignInInspect().then(
      (answer) => current && setInspection(isObj(answer) ? answer : {}),
      (e: unknown) => current && setError(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, [request, signedIn]);

  if (request === null) return null;
  const app = agentAppName(request, inspection, t);
  const device = text(inspection?.device_name) ?? text(request.device_name);
  const callback = typeof request.callback === 'string' ? request.callback : '';
  const held = inspection?.app_sign_ins;
  const max = inspection?.max_app_sign_ins;
  const counted = typeof held === 'number' && typeof max === 'number';

  const close = () => {
    reads.current += 1;
    setRequest(null);
    setPending(null);
  };
  const dismiss = () => {
    CommandClient.agentSignInDismiss().catch(ignore);
    close();
  };
  const browser = () => {
    setPending('browser');
    setError(null);
    CommandClient.agentSignInBrowser().then(close, (e: unknown) => {
      setPending(null);
      setError(errorText(e));
    });
  };
  const answer = (approve: boolean) => {
    setPending(approve ? 'allow' : 'deny');
    setError(null);
    CommandClient.agentSignInAnswer(approve).then(
      (result) => {
        close();
        if (isObj(result) && result.delivered === true) {
          showToast(approve ? { text: t('agentSignIn.allowed', { app }), tone: 'success' } : { text: t('agentSignIn.denied', { app }), tone: 'info' });
        } else {
          showToast({ text: t('agentSignIn.notDelivered', { app }), tone: 'error' });
        }
      },
      (e: unknown) => {
        setPending(null);
        setError(errorText(e));
      },
    );
  };

  return (
    <ModalDialog
      open
      onClose={dismiss}
      dismissable={pending === null}
      closeButton
      title={t('agentSignIn.title', { app })}
      footer={
        <>
          <BusyButton class="button" busy={pending === 'browser'} disabled={pending !== null} onClick={browser}>
            {t('agentSignIn.browser')}
          </BusyButton>
          {signedIn && (
            <>
              <BusyButton class="button" busy={pending === 'deny'} disabled={pending !== null} onClick={() => answer(false)}>
                {t('agentSignIn.deny')}
              </BusyButton>
              <BusyButton class="button primary" busy={pending === 'allow'} disabled={pending !== null || inspection === null} onClick={() => answer(true)}>
                {t('agentSignIn.allow')}
              </BusyButton>
            </>
          )}
        </>
      }
    >
      <div data-dialog="agent-sign-in">
        <p>{t('agentSignIn.asking', { app })}</p>
        {device !== null && <p class="muted">{t('agentSignIn.device', { device })}</p>}
        <p class="muted small">{t('agentSignIn.callback', { callback })}</p>
        {!signedIn && <Notice tone="warning">{t('agentSignIn.signedOut')}</Notice>}
        {signedIn && inspection === null && error === null && <BusyLine>{t('agentSignIn.checking')}</BusyLine>}
        {counted &&
          (held >= max ? <Notice tone="warning">{t('agentSignIn.appsFull', { max })}</Notice> : <p class="muted small">{t('agentSignIn.apps', { held, max })}</p>)}
        {error !== null && <Notice tone="error">{error}</Notice>}
        {signedIn && <p class="small">{t('agentSignIn.only')}</p>}
      </div>
    </ModalDialog>
  );
}

export function UpdatesDialog({ open, onClose, updates }: { open: boolean; onClose: () => void; updates: UpdateStatus | null }) {
  return open ? <UpdatesBody onClose={onClose} updates={updates} /> : null;
}

function UpdatesBody({ onClose, updates }: { onClose: () => void; updates: UpdateStatus | null }) {
  const { t, language } = useLanguage();
  const [busy, setBusy] = useState(false);
  const { installing, installError, install, clearError } = useUpdateInstall();
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const check = () => {
    setBusy(true);
    CommandClient.updatesCheck()
      .catch(ignore)
      .finally(() => live.current && setBusy(false));
  };
  useEffect(() => {
    clearError();
    check();
  }, []);

  const phase = updates?.phase ?? 'idle';
  const version = updates?.version ?? '';
  let body;
  if (phase === 'unavailable') body = <p>{t('settings.unavailable')}</p>;
  else if (phase === 'checking' || (busy && phase !== 'downloading' && phase !== 'ready')) body = <BusyLine>{t('dialogs.updates.checking')}</BusyLine>;
  else if (phase === 'downloading' && updates) body = <p>{t('settings.downloading', { version, progress: downloadProgress(updates, language) })}</p>;
  else if (phase === 'ready')
    body = (
      <>
        <p>{t('dialogs.updates.ready', { version })}</p>
        {updates?.notes && <pre class="release-notes">{updates.notes}</pre>}
      </>
    );
  else if (phase === 'error') body = <Notice tone="error">{t('settings.checkFailed', { message: updates?.error ?? '' })}</Notice>;
  else
    body = (
      <div class="centered-view">
        <ProductMark size={2.5} />
        <p class="row-label">{t('dialogs.updates.upToDate')}</p>
        <p class="muted">{t('dialogs.updates.current', { version: updates?.current ?? '' })}</p>
      </div>
    );

  return (
    <ModalDialog
      open
      onClose={onClose}
      title={t('dialogs.updates.title')}
      footer={
        <>
          {phase === 'error' && (
            <button type="button" class="button" onClick={check}>
              {t('common.retry')}
            </button>
          )}
          {phase === 'ready' && (
            <BusyButton class="button primary" busy={installing} onClick={install}>
              {t('update.restart')}
            </BusyButton>
          )}
          <button type="button" class="button" onClick={onClose}>
            {t('common.close')}
          </button>
        </>
      }
    >
      {body}
      <LeftAsideNote updates={updates} />
      {installError !== null && <Notice tone="error">{t('update.installFailed', { message: installError })}</Notice>}
    </ModalDialog>
  );
}

export function UpdateBanner({ updates }: { updates: UpdateStatus | null }) {
  const { t, language } = useLanguage();
  const [notes, setNotes] = useState(false);
  const { installing, installError, install } = useUpdateInstall();
  if (updates === null || updates.phase !== 'ready' || !updates.version) return null;
  return (
    <div class="update-banner" role="status" data-part="update-banner">
      <span>{t('update.available', { version: updates.version })}</span>
      <div class="button-row">
        {updates.notes && (
          <button type="button" class="link" aria-expanded={notes} onClick={() => setNotes(!notes)}>
            {t('update.whatsNew')}
          </button>
        )}
        <BusyButton class="button primary small" busy={installing} onClick={install}>
          {t('update.restart')}
        </BusyButton>
      </div>
      {notes && updates.notes && <pre class="release-notes">{updates.notes}</pre>}
      {installError !== null && (
        <Notice
          tone="error"
          action={
            <button type="button" class="button small" onClick={() => CommandClient.openWeb(`/${language}/dashboard/connect`).catch(ignore)}>
              {t('update.download')}
            </button>
          }
        >
          {t('update.installFailed', { message: installError })}
        </Notice>
      )}
    </div>
  );
}

const NOTE_LIMIT = 2000;

export function DiagnosticsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return open ? <DiagnosticsBody onClose={onClose} /> : null;
}

function DiagnosticsBody({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const [report, setReport] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState('');
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState<string | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  useEffect(() => {
    CommandClient.diagnostics().then(
      (answer) => live.current && setReport(`${typeof answer === 'string' ? answer : ''}Time: ${new Date().toISOString()}\n`),
      (e: unknown) => live.current && setError(errorText(e)),
    );
  }, []);

  const send = () => {
    setSending(true);
    setSent(null);
    setSendError(null);
    CommandClient.diagnosticsSend(note).then(
      (answer) => {
        if (!live.current) return;
        const id = isObj(answer) && typeof answer.id === 'string' ? answer.id.slice(0, 8) : '';
        setNote('');
        setSent(id);
        setSending(false);
      },
      (e: unknown) => {
        if (!live.current) return;
        setSendError(errorText(e));
        setSending(false);
      },
    );
  };

  return (
    <ModalDialog
      open
      onClose={onClose}
      size="lg"
      title={t('dialogs.diagnostics.title')}
      footer={
        <>
          <button type="button" class="button" onClick={() => CommandClient.openLogs().catch(ignore)}>
            {t('settings.logs')}
          </button>
          <button type="button" class="button primary" data-autofocus onClick={onClose}>
            {t('common.close')}
          </button>
        </>
      }
    >
      <p class="muted">{t('dialogs.diagnostics.hint')}</p>
      {error !== null ? (
        <Notice tone="error">{error}</Notice>
      ) : report === null ? (
        <BusyLine>{t('common.loading')}</BusyLine>
      ) : (
        <div class="report">
          <CodeBlock title="TOLVARA Connect" code={report} />
        </div>
      )}
      <h3>{t('dialogs.diagnostics.sendTitle')}</h3>
      <label class="field">
        <span class="label">{t('dialogs.diagnostics.note')}</span>
        <textarea rows={3} maxLength={NOTE_LIMIT} placeholder={t('dialogs.diagnostics.notePlaceholder')} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
      </label>
      <div class="button-row">
        <BusyButton class="button" busy={sending} onClick={send}>
          {t('dialogs.diagnostics.send')}
        </BusyButton>
      </div>
      <p class="muted small">{t('dialogs.diagnostics.sendHint')}</p>
      {sent !== null && <Notice tone="success">{t('dialogs.diagnostics.sent', { id: sent })}</Notice>}
      {sendError !== null && <Notice tone="error">{sendError}</Notice>}
    </ModalDialog>
  );
}
