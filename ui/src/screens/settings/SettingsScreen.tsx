// The Settings screen: the account and sign-out, the phone sign-in, the alert switches,
// appearance and language, running in the background, updates and help.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ModalDialog } from '../../controls/dialog';
import { Segmented, SwitchRow } from '../../controls/form';
import { BusyButton, Notice } from '../../controls/marks';
import { AlertGroups, alertOn, readAmount, setAlertOn, storeThreshold, type AlertKind } from '../../alerts/choices';
import { CommandClient, errorText } from '../../lib/client';
import { formatClock } from '../../lib/format';
import { chooseLanguage, Languages, type Language } from '../../lib/i18n';
import { useLanguage } from '../../lib/language';
import { readChoice } from '../../lib/prefs';
import { readAccountSummary } from '../../lib/summary';
import { THEMES, type Theme } from '../../lib/prefs';
import { useSession, useShell } from '../../shell/context';
import { openWeb } from '../overview/OverviewScreen';
import { GoPhoneDialog } from './GoPhoneDialog';
import { LeftAsideNote, downloadProgress, useUpdateInstall } from './updates';
import '../screens.css';

const ignore = () => undefined;

interface DesktopPrefs {
  background: boolean;
  autostart: boolean;
}

export function readPrefs(answer: unknown): DesktopPrefs {
  const raw = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  return { background: raw.background === true, autostart: raw.autostart === true };
}

interface DeviceKey {
  id: string;
  name: string;
}

export function SettingsScreen() {
  const { t } = useLanguage();
  return (
    <section class="screen settings" data-screen="settings">
      <h1 class="screen-title">{t('nav.settings')}</h1>
      <div class="settings-columns">
        <div>
          <AccountCard />
          <PhoneCard />
          <AlertsCard />
        </div>
        <div>
          <AppearanceCard />
          <RunningCard />
          <UpdatesCard />
          <HelpCard />
        </div>
      </div>
    </section>
  );
}

function AccountCard() {
  const { t, language } = useLanguage();
  const { info, signedOut } = useSession();
  const [asking, setAsking] = useState<DeviceKey[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const start = () => {
    setBusy(true);
    CommandClient.deviceKeys()
      .catch(() => [])
      .then((answer) => {
        const keys = (Array.isArray(answer) ? answer : [])
          .filter((k): k is { id: string; name?: unknown } => typeof k?.id === 'string')
          .map((k) => ({ id: k.id, name: typeof k.name === 'string' ? k.name : k.id }));
        setBusy(false);
        setError(null);
        setAsking(keys);
      });
  };

  const signOut = (revoke: boolean) => {
    if (asking === null) return;
    setBusy(true);
    setError(null);
    const revoking = revoke ? CommandClient.keysRevoke(asking.map((k) => k.id)) : Promise.resolve();
    revoking.then(
      () =>
        CommandClient.authSignOut().then(
          () => signedOut(),
          (e: unknown) => signedOut(e),
        ),
      (e: unknown) => {
        setBusy(false);
        setError(errorText(e));
      },
    );
  };

  const close = () => {
    if (!busy) setAsking(null);
  };
  const keysDialog = asking !== null && asking.length > 0;
  return (
    <div class="panel card" data-card="account">
      <h2>{t('settings.account')}</h2>
      <dl class="details">
        <dt>{t('settings.device')}</dt>
        <dd>{info.device ?? ''}</dd>
        <dt>{t('settings.server')}</dt>
        <dd class="mono">{info.api_url}</dd>
      </dl>
      {!info.persistent_session && <Notice tone="warning">{t('login.notPersistent')}</Notice>}
      <div class="button-row">
        <button type="button" class="button" onClick={() => openWeb('security', language)}>
          {t('settings.sessions')}
        </button>
        <BusyButton class="button danger" busy={busy && asking === null} disabled={busy} onClick={start}>
          {t('settings.signOut')}
        </BusyButton>
      </div>
      <ModalDialog
        open={asking !== null}
        onClose={close}
        dismissable={!busy}
        title={keysDialog ? t('settings.signOutKeys.title') : t('settings.signOutConfirm.title')}
        footer={
          keysDialog ? (
            <>
              <button type="button" class="button" disabled={busy} onClick={() => signOut(false)}>
                {t('settings.signOutKeys.keep')}
              </button>
              <BusyButton class="button danger" busy={busy} autofocus onClick={() => signOut(true)}>
                {t('settings.signOutKeys.revoke', { count: asking?.length ?? 0 })}
              </BusyButton>
            </>
          ) : (
            <>
              <button type="button" class="button" disabled={busy} onClick={close}>
                {t('common.cancel')}
              </button>
              <BusyButton class="button danger" busy={busy} autofocus onClick={() => signOut(false)}>
                {t('settings.signOut')}
              </BusyButton>
            </>
          )
        }
      >
        {keysDialog ? (
          <>
            <p>{t('settings.signOutKeys.body')}</p>
            <ul data-part="device-keys">
              {asking.map((k) => (
                <li key={k.id}>{k.name}</li>
              ))}
            </ul>
            <p class="muted small">{t('settings.signOutKeys.hint')}</p>
          </>
        ) : (
          <p>{t('settings.signOutConfirm.body')}</p>
        )}
        {error !== null && <Notice tone="error">{error}</Notice>}
      </ModalDialog>
    </div>
  );
}

function PhoneCard() {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  return (
    <div class="panel card" data-card="phone">
      <h2>{t('settings.goPhone.title')}</h2>
      <p class="muted">{t('settings.goPhone.description')}</p>
      <div class="button-row">
        <button type="button" class="button" onClick={() => setOpen(true)}>
          {t('settings.goPhone.open')}
        </button>
      </div>
      <GoPhoneDialog open={open} onClose={() => setOpen(false)} />
    </div>
  );
}

function AlertsCard() {
  const { t } = useLanguage();
  const [switches, setSwitches] = useState(() => Object.fromEntries(AlertGroups.flatMap((g) => g.kinds).map((k) => [k, alertOn(k)])) as Record<AlertKind, boolean>);
  const [amount, setAmount] = useState(() => readChoice('alerts.balance_threshold') ?? '');
  const [currency, setCurrency] = useState('');
  const [tested, setTested] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  useEffect(() => {
    CommandClient.summary().then((answer) => {
      const summary = readAccountSummary(answer);
      if (live.current) setCurrency(summary.wallets[0]?.currency ?? summary.currency.default);
    }, ignore);
  }, []);

  const flip = (kind: AlertKind, on: boolean) => {
    setAlertOn(kind, on);
    setSwitches((s) => ({ ...s, [kind]: on }));
  };
  const edit = (text: string) => {
    setAmount(text);
    storeThreshold(text);
  };
  const test = () => {
    CommandClient.notify(`test.${Date.now()}`, t('settings.alerts.testTitle'), t('settings.alerts.testBody'), 0).then(
      () => live.current && setTested(t('settings.alerts.testSent')),
      (e: unknown) => live.current && setTested(errorText(e)),
    );
  };

  return (
    <div class="panel card" data-card="alerts">
      <h2>{t('settings.alerts.title')}</h2>
      {AlertGroups.map((group) => (
        <div key={group.id} class="alert-group" data-group={group.id}>
          <h3>{t(`settings.alerts.groups.${group.id}`)}</h3>
          {group.kinds.map((kind) => (
            <div key={kind} data-alert={kind}>
              <SwitchRow label={t(`settings.alerts.${kind}`)} info={t(`settings.alerts.${kind}Hint`)} checked={switches[kind]} onChange={(on) => flip(kind, on)} />
              {kind === 'balance' && switches.balance && (
                <label class="field">
                  <span class="label">{t('settings.alerts.threshold', { currency })}</span>
                  <input type="text" inputMode="decimal" placeholder="50000" value={amount} onInput={(e) => edit(e.currentTarget.value)} />
                  <span class="muted small">{readAmount(amount) === null ? t('settings.alerts.thresholdUnset') : t('settings.alerts.thresholdHint')}</span>
                </label>
              )}
            </div>
          ))}
        </div>
      ))}
      <div class="button-row">
        <button type="button" class="button" onClick={test}>
          {t('settings.alerts.test')}
        </button>
        {tested !== null && (
          <span class="muted small" role="status">
            {tested}
          </span>
        )}
      </div>
    </div>
  );
}

function AppearanceCard() {
  const { t, language } = useLanguage();
  const { theme, chooseTheme } = useShell();
  return (
    <div class="panel card" data-card="appearance">
      <h2>{t('settings.appearance')}</h2>
      <Segmented<Theme> label={t('settings.appearance')} choices={THEMES.map((id) => ({ value: id, label: t(`settings.themes.${id}`) }))} value={theme} onChange={chooseTheme} />
      <span class="label">{t('settings.language')}</span>
      <Segmented<Language> label={t('settings.language')} choices={Languages.map((l) => ({ value: l.id, label: l.name }))} value={language} onChange={chooseLanguage} />
    </div>
  );
}

function RunningCard() {
  const { t } = useLanguage();
  const { info } = useSession();
  const [prefs, setPrefs] = useState<DesktopPrefs | null>(null);
  const [saving, setSaving] = useState<keyof DesktopPrefs | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  useEffect(() => {
    CommandClient.desktopPrefs().then((answer) => live.current && setPrefs(readPrefs(answer)), ignore);
  }, []);

  const save = (which: keyof DesktopPrefs, on: boolean) => {
    setSaving(which);
    setError(null);
    const call = which === 'background' ? CommandClient.setBackground(on) : CommandClient.setAutostart(on);
    call.then(
      (answer) => {
        if (!live.current) return;
        setPrefs(readPrefs(answer));
        setSaving(null);
      },
      (e: unknown) => {
        if (!live.current) return;
        setError(t('settings.saveFailed', { message: errorText(e) }));
        setSaving(null);
      },
    );
  };

  return (
    <div class="panel card" data-card="running">
      <h2>{t('settings.running')}</h2>
      <SwitchRow
        label={t('settings.keepRunning')}
        info={t(info.os === 'macos' ? 'settings.keepRunningMac' : 'settings.keepRunningOther')}
        checked={prefs?.background ?? false}
        busy={saving === 'background'}
        disabled={saving !== null}
        onChange={(on) => save('background', on)}
      />
      <SwitchRow
        label={t('settings.openAtLogin')}
        info={t('settings.openAtLoginHint')}
        checked={prefs?.autostart ?? false}
        busy={saving === 'autostart'}
        disabled={saving !== null}
        onChange={(on) => save('autostart', on)}
      />
      {error !== null && <Notice tone="error">{error}</Notice>}
    </div>
  );
}

function UpdatesCard() {
  const { t, language } = useLanguage();
  const { info } = useSession();
  const { updates } = useShell();
  const [checking, setChecking] = useState(false);
  const { installing, installError, install } = useUpdateInstall();
  const phase = updates?.phase ?? 'idle';
  const checked = updates?.last_checked != null ? t('settings.lastChecked', { time: formatClock(updates.last_checked, language) }) : null;

  let line: { text: string; tone?: string } | null = null;
  if (updates !== null) {
    const version = updates.version ?? '';
    if (phase === 'unavailable') line = { text: t('settings.unavailable') };
    else if (phase === 'checking') line = { text: t('settings.checking') };
    else if (phase === 'downloading') line = { text: t('settings.downloading', { version, progress: downloadProgress(updates, language) }) };
    else if (phase === 'ready') line = { text: t('settings.ready', { version }), tone: 'success-text' };
    else if (phase === 'error' || phase === 'up_to_date') {
      const head = phase === 'error' ? t('settings.checkFailed', { message: updates.error ?? '' }) : t('settings.upToDate');
      line = { text: checked ? `${head} · ${checked}` : head };
    } else if (checked) line = { text: checked };
  }

  const check = () => {
    setChecking(true);
    CommandClient.updatesCheck()
      .catch(ignore)
      .finally(() => setChecking(false));
  };
  return (
    <div class="panel card" data-card="updates">
      <h2>{t('settings.updates')}</h2>
      <p class="row-label">{t('settings.version', { version: info.version })}</p>
      {line !== null && (
        <p class={`small ${line.tone ?? 'muted'}`} data-part="update-line">
          {line.text}
        </p>
      )}
      <div class="button-row">
        {phase === 'ready' ? (
          <BusyButton class="button primary" busy={installing} onClick={install}>
            {t('settings.restart')}
          </BusyButton>
        ) : phase === 'unavailable' ? null : (
          <BusyButton class="button" busy={checking || phase === 'checking'} disabled={phase === 'downloading'} onClick={check}>
            {t('settings.check')}
          </BusyButton>
        )}
      </div>
      <LeftAsideNote updates={updates} />
      {installError !== null && <Notice tone="error">{t('update.installFailed', { message: installError })}</Notice>}
    </div>
  );
}

function HelpCard() {
  const { t, language } = useLanguage();
  const { info } = useSession();
  const { openDialog } = useShell();
  return (
    <div class="panel card" data-card="help">
      <h2>{t('settings.help')}</h2>
      <div class="button-row">
        <button type="button" class="button" onClick={() => openDialog('whats_new')}>
          {t('more.whatsNew')}
        </button>
        <button type="button" class="button" onClick={() => openDialog('diagnostics')}>
          {t('more.diagnostics')}
        </button>
        <button type="button" class="button" onClick={() => CommandClient.openWeb(`/${language}/dashboard/docs`).catch(ignore)}>
          {t('more.guide')}
        </button>
        <button type="button" class="button" onClick={() => CommandClient.openLogs().catch(ignore)}>
          {t('settings.logs')}
        </button>
      </div>
      <p class="muted small mono">
        {info.platform} · {info.version}
      </p>
    </div>
  );
}
