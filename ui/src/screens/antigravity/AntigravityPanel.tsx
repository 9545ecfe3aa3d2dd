// The Connect screen's panel for the Antigravity relay: how far it is set up, the models it
// answers, and turning it on, pausing, resuming, restarting and removing it.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { ConfirmDialog, ModalDialog } from '../../controls/dialog';
import { CheckRow, UnsavedBar } from '../../controls/form';
import { BusyButton, Notice, StatusDot } from '../../controls/marks';
import { MenuButton, type MenuItem } from '../../controls/menu';
import { Disclosure, TabStrip } from '../../controls/reveal';
import { CommandClient, errorText } from '../../lib/client';
import { formatDayTime, formatLatency } from '../../lib/format';
import { useLanguage } from '../../lib/language';
import { showToast } from '../../shell/toasts';
import {
  anythingInstalled,
  canTurnOn,
  effectiveKey,
  listedPicks,
  mainAction,
  pendingDiffers,
  pendingOf,
  problems,
  readRelayStatus,
  readStepResult,
  relayState,
  setupSteps,
  STEP_NAMES,
  type AntigravityStatus,
  type KeyOption,
  type Pending,
  type Problem,
  type StepResult,
} from './model';
import { useKeyModels } from '../connect/data';
import { ModelSettings } from './ModelSettings';
import '../sell/sell.css';
import './antigravity.css';

type Action = 'save' | 'restart' | 'pause' | 'enable' | 'disable';
type Tab = 'models' | 'machine' | 'turns';

export interface AntigravityPanelProps {
  /** The account's active keys. */
  keys: readonly KeyOption[];
  keysError?: string | null;
  /** Told every status the panel receives. */
  onStatus?: (status: AntigravityStatus) => void;
}

export function AntigravityPanel({ keys, keysError = null, onStatus }: AntigravityPanelProps) {
  const { t, language } = useLanguage();
  const [status, setStatusState] = useState<AntigravityStatus | null>(null);
  const [loadFailed, setLoadFailed] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [busy, setBusy] = useState<Action | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [tab, setTab] = useState<Tab>('models');
  const [consent, setConsent] = useState(false);
  const [ack, setAck] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [restartNotice, setRestartNotice] = useState(false);

  const setStatus = (next: AntigravityStatus, resetPending: boolean) => {
    setStatusState(next);
    if (resetPending) setPending(pendingOf(next));
    onStatus?.(next);
  };

  const load = async () => {
    try {
      setStatus(readRelayStatus(await CommandClient.antigravityStatus()), true);
      setLoadFailed(null);
    } catch (e) {
      setLoadFailed(errorText(e));
    }
  };

  useEffect(() => {
    void load();
  }, []);

  const effective = effectiveKey(pending?.keyId ?? null, keys);
  const keyModels = useKeyModels(effective?.id ?? null);

  const missingTargets = useMemo(() => {
    if (!pending || keyModels.loading || effective === null) return [];
    const offered = new Set(keyModels.models.map((m) => m.id));
    return [...new Set(Object.values(pending.models).filter((id) => !offered.has(id)))];
  }, [pending, keyModels, effective]);
  const goneListed = useMemo(() => {
    if (!pending || !pending.listTolvara || keyModels.loading || keyModels.models.length === 0) return [];
    const offered = new Set(keyModels.models.map((m) => m.id));
    return pending.listed.filter((id) => !offered.has(id));
  }, [pending, keyModels, effective]);

  if (!status || !pending) {
    return (
      <section class="relay-panel" aria-busy={loadFailed === null}>
        {loadFailed !== null ? (
          <Notice
            tone="error"
            action={
              <button type="button" class="button small" onClick={() => void load()}>
                {t('common.retry')}
              </button>
            }
          >
            {loadFailed}
          </Notice>
        ) : (
          <>
            <div class="placeholder-block" />
            <div class="placeholder-block" />
          </>
        )}
      </section>
    );
  }

  const state = relayState(status);
  if (state === 'unsupported') {
    return (
      <section class="relay-panel" data-relay-state={state}>
        <Notice tone="info">{t('antigravity.unsupported')}</Notice>
      </section>
    );
  }

  const installed = anythingInstalled(status);
  const action = mainAction(state);
  const turnOnOk = canTurnOn(pending, effective);
  const differs = pendingDiffers(pending, status, effective);
  const list = problems(status, { missingTargets, goneListed }, t);

  const closeDialogs = () => {
    setConsent(false);
    setRemoving(false);
  };

  const run = async (name: Action, body: () => Promise<void>) => {
    closeDialogs();
    setBusy(name);
    try {
      await body();
    } catch (e) {
      showToast({ text: errorText(e), tone: 'error' });
    } finally {
      setBusy(null);
    }
  };

  const saveCall = async () => {
    const picks = listedPicks(pending.listed, keyModels.models, status);
    const answer = await CommandClient.antigravitySave(effective?.id ?? null, effective?.name ?? null, pending.models, pending.listTolvara, picks, pending.fallback);
    setStatus(readRelayStatus(answer), true);
  };

  const stepName = (step: string) => (STEP_NAMES.includes(step) ? t(`antigravity.stepNames.${step}`) : step);

  /** Tells a stopped turn-on or removal by its step; true when it stopped. */
  const stepFailed = (result: StepResult): boolean => {
    if (result.failed_step === null) return false;
    const step = stepName(result.failed_step);
    if (result.cancelled) showToast({ text: t('antigravity.cancelled', { step }), tone: 'info' });
    else showToast({ text: t('antigravity.failed', { step, message: result.message ?? '' }), tone: 'error' });
    return true;
  };

  const save = () =>
    run('save', async () => {
      await saveCall();
      showToast({ text: t('antigravity.saved'), tone: 'success' });
      if (pending.listTolvara) setRestartNotice(true);
    });

  const turnOn = () =>
    run('enable', async () => {
      if (differs) await saveCall();
      const result = readStepResult(await CommandClient.antigravityEnable());
      if (result.status) setStatus(result.status, false);
      if (stepFailed(result)) return;
      showToast({ text: t('antigravity.enabled'), tone: 'success' });
      setRestartNotice(true);
    });

  const remove = () =>
    run('disable', async () => {
      const result = readStepResult(await CommandClient.antigravityDisable());
      if (result.status) setStatus(result.status, true);
      if (stepFailed(result)) return;
      showToast({ text: t('antigravity.removed'), tone: 'success' });
      setRestartNotice(false);
    });

  const restart = () =>
    run('restart', async () => {
      setStatus(readRelayStatus(await CommandClient.antigravityRestart()), false);
      showToast({ text: t('antigravity.restarted'), tone: 'success' });
    });

  const pause = () =>
    run('pause', async () => {
      const wasPaused = status.paused;
      setStatus(readRelayStatus(await CommandClient.antigravityPause(!wasPaused)), false);
      showToast({ text: wasPaused ? t('antigravity.resumed') : t('antigravity.pausedDone'), tone: 'success' });
    });

  const openFolder = () => CommandClient.antigravityOpenLog().catch((e) => showToast({ text: errorText(e), tone: 'error' }));

  const refresh = async () => {
    setRefreshing(true);
    try {
      setStatus(readRelayStatus(await CommandClient.antigravityStatus()), false);
    } catch {
      // later load failures are not shown
    } finally {
      setRefreshing(false);
    }
  };

  const runProblem = (p: Problem) => {
    if (p.action === 'enable') void turnOn();
    else if (p.action === 'restart') void restart();
    else if (p.action === 'folder') void openFolder();
    else if (p.action === 'models') setTab('models');
  };

  const moreItems: MenuItem[] = [
    { label: t('antigravity.runAgain'), disabled: busy !== null || !turnOnOk, run: () => void turnOn() },
    { label: t('antigravity.restart'), disabled: busy !== null || !status.installed.login_item, run: () => void restart() },
    { label: t('antigravity.openLog'), run: () => void openFolder() },
    { label: t('antigravity.disable'), separatorBefore: true, danger: true, disabled: busy !== null, run: () => setRemoving(true) },
  ];

  const counts = status.relay ? t('antigravity.relayCounts', { tolvara: status.relay.to_tolvara, google: status.relay.to_google }) : t('antigravity.relayOff');
  const turns = status.relay?.recent ?? [];
  const tabs = [
    { id: 'models', label: t('antigravity.tabs.models') },
    { id: 'machine', label: t('antigravity.tabs.machine') },
    ...(turns.length > 0 ? [{ id: 'turns', label: t('antigravity.tabs.turns', { count: turns.length }) }] : []),
  ];
  const shownTab: Tab = tabs.some((x) => x.id === tab) ? tab : 'models';
  const problemTone = list.some((p) => p.tone === 'error') ? 'error' : list.some((p) => p.tone === 'warn') ? 'warn' : 'neutral';
  const ownAction = action === 'fix' ? 'enable' : null;

  return (
    <section class="relay-panel" data-relay-state={state}>
      <div class="relay-head">
        <div class="relay-head-text">
          {installed ? (
            <span class="muted small">{counts}</span>
          ) : (
            <span class="warning-text small">
              <span aria-hidden="true">⚠ </span>
              {t('antigravity.riskShort')}
            </span>
          )}
        </div>
        <div class="relay-head-actions">
          {(action === 'pause' || action === 'resume') && (
            <BusyButton class={action === 'pause' ? 'button' : 'button primary'} busy={busy === 'pause'} disabled={busy !== null} onClick={() => void pause()}>
              {action === 'pause' ? t('antigravity.pause') : t('antigravity.resume')}
            </BusyButton>
          )}
          {action === 'enable' && (
            <BusyButton
              class="button primary"
              busy={busy === 'enable'}
              disabled={busy !== null || !turnOnOk}
              onClick={() => {
                setAck(false);
                setConsent(true);
              }}
            >
              {t('antigravity.enableStart')}
            </BusyButton>
          )}
          {action === 'fix' && (
            <BusyButton class="button primary" busy={busy === 'enable'} disabled={busy !== null || !turnOnOk} onClick={() => void turnOn()}>
              {t('antigravity.fixAgain')}
            </BusyButton>
          )}
          {installed && (
            <MenuButton label={t('common.more')} items={moreItems}>
              <span aria-hidden="true">⋯</span>
            </MenuButton>
          )}
        </div>
      </div>
      {!turnOnOk && (state === 'off' || state === 'fix') && <p class="muted small">{t('antigravity.needModel')}</p>}

      {list.length > 0 && (
        <ul class={`problems ${problemTone}`} aria-label="problems">
          {list.map((p) => (
            <li key={p.id} class="problem" data-problem={p.id}>
              <StatusDot tone={p.tone === 'info' ? 'off' : p.tone} />
              <span class="problem-text">{t(p.key, p.params)}</span>
              {p.action !== null && p.action !== ownAction && (
                <button type="button" class="button small" disabled={busy !== null} onClick={() => runProblem(p)}>
                  {t(`antigravity.problemActions.${p.action}`)}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}

      {restartNotice && (
        <Notice
          tone="info"
          action={
            <button type="button" class="button small" onClick={() => setRestartNotice(false)}>
              {t('common.close')}
            </button>
          }
        >
          {t('antigravity.restartAntigravity')}
        </Notice>
      )}

      <TabStrip tabs={tabs} selected={shownTab} onSelect={(id) => setTab(id as Tab)} label={t('antigravity.name')} />

      {shownTab === 'models' && (
        <ModelSettings status={status} pending={pending} onChange={setPending} keysError={keysError} keyModels={keyModels} effective={effective} />
      )}

      {shownTab === 'machine' && (
        <div class="machine">
          <div class="card-head">
            <ul class="plain-list steps">
              {setupSteps(status).map(({ step, ok }) => (
                <li key={step} data-step={step}>
                  <StatusDot tone={ok ? 'ok' : installed ? 'warn' : 'off'} />
                  <span>{t(`antigravity.steps.${step}`)}</span>
                </li>
              ))}
            </ul>
            <BusyButton class="icon-button" busy={refreshing} aria-label={t('common.refresh')} onClick={() => void refresh()}>
              <span aria-hidden="true">↻</span>
            </BusyButton>
          </div>
          <p class="muted small">{status.apps.length > 0 ? t('antigravity.apps', { apps: status.apps.join(', ') }) : t('antigravity.noApps')}</p>
          <p class="muted small">{t('antigravity.enableHint')}</p>
          <Disclosure title={t('antigravity.howTitle')}>
            <p>{t('antigravity.risk')}</p>
            <p>{t('antigravity.how')}</p>
          </Disclosure>
        </div>
      )}

      {shownTab === 'turns' && (
        <div class="turns">
          {status.relay && <p class="muted small">{counts}</p>}
          {status.relay?.last_error && <p class="danger-text small">{t('antigravity.lastError', { message: status.relay.last_error })}</p>}
          <ul class="plain-list">
            {[...turns].reverse().map((turn, i) => {
              const target = turn.to === 'google' ? 'Google' : turn.target ?? 'TOLVARA';
              return (
                <li key={i} class="turn">
                  <StatusDot tone={turn.status !== null && turn.status < 400 ? 'ok' : 'error'} />
                  <span class="turn-text">
                    {formatDayTime(turn.at === null ? null : turn.at * 1000, language)} {turn.model} → {target}
                    {turn.google_quota && (
                      <span class="warning-text">
                        {' · '}
                        {t('antigravity.fallback.turn')}
                      </span>
                    )}
                  </span>
                  <span class="muted small">
                    {turn.status ?? '—'} · {formatLatency(turn.ms, language)}
                  </span>
                </li>
              );
            })}
          </ul>
        </div>
      )}

      {installed && differs && <UnsavedBar onDiscard={() => setPending(pendingOf(status))} onSave={() => void save()} busy={busy === 'save'} disabled={busy !== null || effective === null} />}

      <ModalDialog
        open={consent}
        onClose={() => setConsent(false)}
        title={t('antigravity.enableTitle')}
        footer={
          <>
            <button type="button" class="button" onClick={() => setConsent(false)}>
              {t('common.cancel')}
            </button>
            <button type="button" class="button primary" disabled={!ack} onClick={() => void turnOn()}>
              {t('antigravity.enable')}
            </button>
          </>
        }
      >
        <Notice tone="warning">{t('antigravity.risk')}</Notice>
        <p class="muted small">{t('antigravity.enableHint')}</p>
        <CheckRow label={t('antigravity.ack')} checked={ack} onChange={setAck} />
      </ModalDialog>
      <ConfirmDialog
        open={removing}
        onClose={() => setRemoving(false)}
        title={t('antigravity.disable')}
        description={t('antigravity.disableConfirm')}
        confirmLabel={t('antigravity.disable')}
        danger
        onConfirm={() => void remove()}
      />
    </section>
  );
}
