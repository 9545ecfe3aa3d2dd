// The Overview screen: the account, the tools on this computer, the maker's apps, machines
// and sessions, the usage of a chosen window, and requests per day.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { CodeBlock } from '../../controls/copy';
import { ModalDialog } from '../../controls/dialog';
import { Segmented } from '../../controls/form';
import { Badge, BusyButton, EmptyState, Notice, Spinner, StatusDot } from '../../controls/marks';
import { ToolLogo } from '../../controls/ToolLogo';
import { CommandClient, errorText, isApiError } from '../../lib/client';
import { clientLabel } from '../../lib/clients';
import { formatClock, formatCount, formatDate, formatDayTime, formatMoney, formatNumber } from '../../lib/format';
import { useLanguage } from '../../lib/language';
import { readChoice, writeChoice } from '../../lib/prefs';
import { readAccountSummary, usageWindow, type AccountSummary, type UsageWindowKey } from '../../lib/summary';
import { trayLines } from '../../lib/tray';
import { openWebPage, WebPages, type WebPageName } from '../../lib/web';
import { useShell } from '../../shell/context';
import { useSignedOutGuard } from '../../shell/context';
import { queueIntent } from '../../shell/intents';
import { MachineIcon } from '../../shell/icons';
import { isInstalled, isSetupTool, readActiveKeys, readToolStatuses, toolStatusLine, type KeyRecord, type ToolStatus } from '../connect/model';
import {
  barHeights,
  chartQuery,
  failureRate,
  keyUsageLabel,
  quotaBar,
  readMachines,
  readSessions,
  readSuiteApps,
  readUsageBreakdown,
  sortMachines,
  suiteState,
  topRows,
  type Machine,
  type Session,
  type SuiteApp,
  type UsageBreakdown,
} from './usage';
import { RunLog, useRunTracker } from '../connect/RunLog';
import '../screens.css';

const REFRESH_MS = 60_000;
const WINDOWS = ['1h', '24h', '7d', '30d', 'all'] as const;
type Window = (typeof WINDOWS)[number];
const ignore = () => undefined;

function storedWindow(): Window {
  const stored = readChoice('overview.window');
  return (WINDOWS as readonly string[]).includes(stored ?? '') ? (stored as Window) : '24h';
}

export function openWeb(name: WebPageName, language: string): void {
  openWebPage(WebPages[name], language).catch(ignore);
}

/** Opens a tool on the Connect screen, with an extra intent for it. */
function openTool(tool: string, extra?: 'check'): void {
  queueIntent({ kind: 'tool', tool });
  if (extra) queueIntent({ kind: extra });
  dispatchEvent(new CustomEvent('tva:open-tab', { detail: 'connect' }));
}

function Placeholder({ lines = 2 }: { lines?: number }) {
  return (
    <div class="placeholder-lines" aria-hidden="true">
      {Array.from({ length: lines }, (_, i) => (
        <span key={i} />
      ))}
    </div>
  );
}

function RefreshButton({ busy, onClick, disabled }: { busy: boolean; onClick: () => void; disabled?: boolean }) {
  const { t } = useLanguage();
  return (
    <button type="button" class="icon-button" aria-label={t('common.refresh')} aria-busy={busy || undefined} disabled={busy || disabled} onClick={onClick}>
      {busy ? <Spinner /> : <span aria-hidden="true">↻</span>}
    </button>
  );
}

export function OverviewScreen() {
  const { t, language } = useLanguage();
  const { refreshTick } = useShell();
  const guard = useSignedOutGuard();
  const [summary, setSummary] = useState<AccountSummary | null>(null);
  const [tools, setTools] = useState<ToolStatus[] | null>(null);
  const [keys, setKeys] = useState<KeyRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [updatedAt, setUpdatedAt] = useState<number | null>(null);
  const live = useRef(true);
  const languageRef = useRef(language);
  languageRef.current = language;

  const refresh = useCallback(() => {
    setBusy(true);
    Promise.allSettled([
      guard(() => CommandClient.summary()),
      CommandClient.detectTools().catch(() => null),
      guard(() => CommandClient.keysList()).catch(() => null),
    ]).then(([s, found, listed]) => {
      if (!live.current) return;
      if (s.status === 'fulfilled') {
        const next = readAccountSummary(s.value);
        const toolList = found.status === 'fulfilled' && Array.isArray(found.value) ? readToolStatuses(found.value) : null;
        setSummary(next);
        if (toolList) setTools(toolList);
        if (listed.status === 'fulfilled' && listed.value !== null) setKeys(readActiveKeys(listed.value));
        CommandClient.trayStatus(trayLines(next, languageRef.current, toolList)).catch(ignore);
        setUpdatedAt(Date.now());
        setError(null);
      } else {
        setError(errorText(s.reason));
      }
      setBusy(false);
    });
  }, [guard]);

  useEffect(() => {
    live.current = true;
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') refresh();
    }, REFRESH_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      live.current = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [refresh]);
  useEffect(refresh, [refreshTick]);

  const failedText = error !== null ? t('overview.loadFailed', { message: error }) : null;
  return (
    <section class="screen overview" data-screen="overview">
      <h1 class="screen-title">{t('nav.overview')}</h1>
      {summary === null && failedText !== null ? (
        <Notice
          tone="error"
          action={
            <button type="button" class="button" onClick={refresh}>
              {t('common.retry')}
            </button>
          }
        >
          {failedText}
        </Notice>
      ) : (
        failedText !== null && <Notice tone="warning">{failedText}</Notice>
      )}
      <AccountCard summary={summary} />
      <ToolsCard tools={tools} keys={keys} />
      <SuiteCard />
      <MachinesCard />
      <UsageCard summary={summary} busy={busy} updatedAt={updatedAt} onRefresh={refresh} />
      <ChartCard summary={summary} waiting={summary === null && error === null} />
    </section>
  );
}

function AccountCard({ summary }: { summary: AccountSummary | null }) {
  const { t, language } = useLanguage();
  if (summary === null) {
    return (
      <div class="panel card" data-card="account">
        <Placeholder lines={3} />
      </div>
    );
  }
  const { user } = summary;
  const name = user.displayName ?? (user.username !== '' ? user.username : user.email);
  const initial = name === '' ? '?' : [...name][0].toUpperCase();
  const money = (value: unknown, currency: string) => formatMoney(value, currency, language, summary);
  return (
    <div class="panel card" data-card="account">
      <div class="account-head">
        <span class="avatar" aria-hidden="true">
          {initial}
        </span>
        <div class="row-text">
          <span class="row-label">{name}</span>
          <span class="muted small">{user.email}</span>
        </div>
      </div>
      <div class="two-columns">
        <div class="figure-block" data-part="balance">
          <div class="card-head">
            <span class="label">{t('overview.balance')}</span>
            <button type="button" class="button small" onClick={() => openWeb('topUp', language)}>
              {t('overview.topUp')}
            </button>
          </div>
          {summary.wallets.length === 0 ? (
            <p class="figure">{money(0, summary.currency.default)}</p>
          ) : (
            summary.wallets.map((w) => (
              <p key={w.currency} class="figure">
                {money(w.balance, w.currency)}
              </p>
            ))
          )}
        </div>
        <div class="figure-block" data-part="plan">
          <span class="label">{t('overview.plan')}</span>
          {summary.plans.length === 0 ? (
            <>
              <p class="muted">{t('overview.noPlan')}</p>
              <button type="button" class="button small" onClick={() => openWeb('plans', language)}>
                {t('overview.buyPlan')}
              </button>
            </>
          ) : (
            summary.plans.map((plan) => {
              const parts = [plan.endsAt ? t('overview.endsOn', { date: formatDate(plan.endsAt, summary.timeZone, language) }) : t('overview.noEnd')];
              if (plan.quotaLimit !== null) {
                parts.push(t('overview.quota', { used: formatCount(plan.quotaUsed, language), limit: formatCount(plan.quotaLimit, language) }));
              }
              if (plan.binding === 'key' && plan.keyName) parts.push(t('overview.tokenPack', { key: plan.keyName }));
              const bar = quotaBar(plan.quotaUsed, plan.quotaLimit);
              return (
                <div key={plan.id} class="plan" data-plan={plan.id}>
                  <span class="row-label">{plan.apiName !== '' ? `${plan.name} · ${plan.apiName}` : plan.name}</span>
                  <span class="muted small">{parts.join(' · ')}</span>
                  {bar && (
                    <span class={`quota-bar ${bar.tone}`} data-tone={bar.tone} aria-hidden="true">
                      <span style={{ width: `${bar.share * 100}%` }} />
                    </span>
                  )}
                </div>
              );
            })
          )}
        </div>
      </div>
    </div>
  );
}

function ToolsCard({ tools, keys }: { tools: ToolStatus[] | null; keys: KeyRecord[] }) {
  const { t } = useLanguage();
  const shown = (tools ?? []).filter((tool) => isSetupTool(tool.id) && (isInstalled(tool) || tool.connection !== 'none'));
  return (
    <div class="panel card" data-card="tools">
      <h2>{t('overview.tools.title')}</h2>
      {tools === null ? (
        <Placeholder />
      ) : shown.length === 0 ? (
        <EmptyState
          title={t('overview.tools.none')}
          text={t('overview.tools.noneHint')}
          action={
            <button type="button" class="button primary" onClick={() => openTool('claude-code')}>
              {t('overview.tools.open')}
            </button>
          }
        />
      ) : (
        <ul class="plain-list">
          {shown.map((tool) => {
            const line = toolStatusLine(tool, keys, t);
            let button: [string, () => void];
            if (tool.connection === 'tolvara' && line.tone === 'ok') button = [t('overview.tools.check'), () => openTool(tool.id, 'check')];
            // Connected but not with a key of this account.
            else if (tool.connection === 'tolvara') button = [t('overview.tools.fix'), () => openTool(tool.id)];
            else button = [t('overview.tools.connect'), () => openTool(tool.id)];
            return (
              <li key={tool.id} class="row" data-tool={tool.id}>
                <ToolLogo id={tool.id} />
                <div class="row-text">
                  <span class="row-label">{clientLabel(tool.id)}</span>
                  <span class="muted small">
                    {line.tone !== 'off' && <StatusDot tone={line.tone} />} {line.text}
                  </span>
                </div>
                <button type="button" class="button small" onClick={button[1]}>
                  {button[0]}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

const SUITE_NAMES = { cli: 'overview.suite.cli', ide: 'overview.suite.ide', extension: 'overview.suite.extension' } as const;

function SuiteCard() {
  const { t, language } = useLanguage();
  const [apps, setApps] = useState<SuiteApp[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [confirm, setConfirm] = useState<{ app: SuiteApp; update: boolean; command: string } | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [runApp, setRunApp] = useState<SuiteApp['id'] | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = useCallback(() => {
    setLoading(true);
    CommandClient.suiteApps().then(
      (answer) => {
        if (!live.current) return;
        setApps(readSuiteApps(answer));
        setError(null);
        setLoading(false);
      },
      (e: unknown) => {
        if (!live.current) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
  }, []);
  useEffect(load, [load]);
  // An install or update is a setup run of the program, followed and shown like any other.
  const tracker = useRunTracker(load);
  const running = tracker.running ? runApp : null;

  const ask = (app: SuiteApp, update: boolean) => {
    setAsking(app.id);
    setError(null);
    CommandClient.suiteInstallInfo(app.id).then(
      (answer) => {
        setAsking(null);
        const command = typeof (answer as { command?: unknown })?.command === 'string' ? (answer as { command: string }).command : '';
        setConfirm({ app, update, command });
      },
      (e: unknown) => {
        setAsking(null);
        setError(errorText(e));
      },
    );
  };

  const run = () => {
    if (confirm === null) return;
    const { app } = confirm;
    setConfirm(null);
    setRunApp(app.id);
    void tracker.runWith(() => CommandClient.suiteInstall(app.id, language), 'install');
  };

  const open = () => {
    setError(null);
    CommandClient.suiteOpenIde().catch((e: unknown) => setError(errorText(e)));
  };

  const runName = running ?? confirm?.app.id;
  return (
    <div class="panel card" data-card="suite">
      <div class="card-head">
        <div>
          <h2>{t('overview.suite.title')}</h2>
          <p class="muted small">{t('overview.suite.hint')}</p>
        </div>
        <RefreshButton busy={loading} disabled={running !== null} onClick={load} />
      </div>
      {apps === null && error === null ? (
        <Placeholder lines={3} />
      ) : (
        <ul class="plain-list">
          {(apps ?? []).map((app) => {
            const state = suiteState(app);
            return (
              <li key={app.id} class="row" data-app={app.id}>
                <StatusDot tone={state.tone} />
                <div class="row-text">
                  <span class="row-label">{t(SUITE_NAMES[app.id])}</span>
                  <span class="muted small">{state.parts.map(([key, params]) => t(key, params)).join(' · ')}</span>
                </div>
                {state.action === 'open' ? (
                  <button type="button" class="button small" onClick={open}>
                    {t('overview.suite.open')}
                  </button>
                ) : (
                  state.action !== null && (
                    <BusyButton
                      class={state.action === 'update' ? 'button small primary' : 'button small'}
                      busy={running === app.id || asking === app.id}
                      disabled={running !== null || asking !== null}
                      onClick={() => ask(app, state.action === 'update')}
                    >
                      {t(state.action === 'update' ? 'overview.suite.update' : 'overview.suite.install')}
                    </BusyButton>
                  )
                )}
              </li>
            );
          })}
        </ul>
      )}
      <RunLog tracker={tracker} tool={runApp ? t(SUITE_NAMES[runApp]) : ''} />
      {error !== null && <Notice tone="error">{error}</Notice>}
      <ModalDialog
        open={confirm !== null}
        onClose={() => setConfirm(null)}
        title={confirm ? t(confirm.update ? 'overview.suite.confirmUpdate' : 'overview.suite.confirmTitle', { app: t(SUITE_NAMES[confirm.app.id]) }) : ''}
        footer={
          <>
            <button type="button" class="button" onClick={() => setConfirm(null)}>
              {t('common.cancel')}
            </button>
            <button type="button" class="button primary" data-autofocus onClick={run}>
              {t('overview.suite.run')}
            </button>
          </>
        }
      >
        <p>{t('overview.suite.confirm')}</p>
        {confirm && <CodeBlock title={runName ? t(SUITE_NAMES[runName as SuiteApp['id']]) : ''} code={confirm.command} />}
      </ModalDialog>
    </div>
  );
}


function MachinesCard() {
  const { t, language } = useLanguage();
  const [machines, setMachines] = useState<Machine[] | null>(null);
  const [machinesError, setMachinesError] = useState<string | null>(null);
  const [sessions, setSessions] = useState<Session[] | null>(null);
  const [sessionsError, setSessionsError] = useState<string | null>(null);
  const [syncOff, setSyncOff] = useState(false);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = useCallback(() => {
    setBusy(true);
    Promise.allSettled([CommandClient.devicesList(), CommandClient.agentThreads()]).then(([m, s]) => {
      if (!live.current) return;
      if (m.status === 'fulfilled') {
        setMachines(sortMachines(readMachines(m.value)));
        setMachinesError(null);
      } else setMachinesError(errorText(m.reason));
      if (s.status === 'fulfilled') {
        setSessions(readSessions(s.value));
        setSessionsError(null);
        setSyncOff(false);
      } else if (isApiError(s.reason) && s.reason.status === 404) {
        setSyncOff(true);
        setSessionsError(null);
      } else {
        setSessionsError(errorText(s.reason));
        setSyncOff(false);
      }
      setBusy(false);
    });
  }, []);
  useEffect(load, [load]);

  const sessionsSettled = !syncOff && (sessions !== null || sessionsError !== null);
  return (
    <div class="panel card" data-card="machines">
      <div class="card-head">
        <div>
          <h2>{t('overview.machines.title')}</h2>
          <p class="muted small">{t('overview.machines.hint')}</p>
        </div>
        <RefreshButton busy={busy} onClick={load} />
      </div>
      <h3>{t('overview.machines.computers')}</h3>
      {machinesError !== null ? (
        <Notice tone="error">{machinesError}</Notice>
      ) : machines === null ? (
        <Placeholder />
      ) : machines.length === 0 ? (
        <p class="muted">{t('overview.machines.none')}</p>
      ) : (
        <ul class="plain-list" data-part="machines">
          {machines.slice(0, 5).map((m) => (
            <li key={m.key} class="row">
              <span class="kind-icon" aria-hidden="true">
                <MachineIcon kind={m.kind} />
              </span>
              <div class="row-text">
                <span class="row-label">
                  {m.label}
                  {m.current && (
                    <>
                      {' '}
                      <Badge tone="brand">{t('overview.machines.current')}</Badge>
                    </>
                  )}
                </span>
                <span class="muted small">
                  <StatusDot tone={m.online ? 'ok' : 'off'} />{' '}
                  {m.online ? t('overview.machines.online') : m.lastUsedAt ? t('overview.machines.lastUsed', { time: formatDayTime(m.lastUsedAt, language) }) : ''}
                </span>
              </div>
            </li>
          ))}
          {machines.length > 5 && <li class="muted small">{t('overview.machines.more', { count: machines.length - 5 })}</li>}
        </ul>
      )}
      <button type="button" class="button small" onClick={() => openWeb('devices', language)}>
        {t('overview.machines.manage')}
      </button>
      <h3>{t('overview.machines.sessions')}</h3>
      {syncOff ? (
        <p class="muted">{t('overview.machines.syncOff')}</p>
      ) : sessionsError !== null ? (
        <Notice tone="error">{sessionsError}</Notice>
      ) : sessions === null ? (
        <Placeholder />
      ) : sessions.length === 0 ? (
        <p class="muted">{t('overview.machines.noSessions')}</p>
      ) : (
        <ul class="plain-list" data-part="sessions">
          {sessions.slice(0, 5).map((s) => (
            <li key={s.id} class="row">
              <div class="row-text">
                <span class="row-label">{s.title}</span>
                <span class="muted small">
                  {[s.project, s.device, s.updatedAt ? formatDayTime(s.updatedAt, language) : null].filter((p) => p !== null).join(' · ')}
                </span>
              </div>
            </li>
          ))}
        </ul>
      )}
      {sessionsSettled && (
        <button type="button" class="button small" onClick={() => openWeb('agentSessions', language)}>
          {t('overview.machines.allSessions')}
        </button>
      )}
    </div>
  );
}

function UsageCard({ summary, busy, updatedAt, onRefresh }: { summary: AccountSummary | null; busy: boolean; updatedAt: number | null; onRefresh: () => void }) {
  const { t, language } = useLanguage();
  const [choice, setChoice] = useState<Window>(storedWindow);
  const choose = (value: Window) => {
    setChoice(value);
    writeChoice('overview.window', value);
  };
  const usage = summary ? usageWindow(summary, choice as UsageWindowKey) : null;
  const rate = usage ? failureRate(usage.failed, usage.requests, language) : null;
  return (
    <div class="panel card" data-card="usage">
      <div class="card-head">
        <h2>{t('overview.usage')}</h2>
        <RefreshButton busy={busy} onClick={onRefresh} />
      </div>
      <Segmented label={t('overview.usage')} choices={WINDOWS.map((w) => ({ value: w, label: t(`overview.windows.${w}`) }))} value={choice} onChange={choose} />
      {usage === null || summary === null ? (
        <Placeholder />
      ) : (
        <div class="cells">
          <div class="cell" data-cell="requests">
            <span class="label">{t('overview.requests')}</span>
            <span class="figure" title={formatNumber(usage.requests, language)}>
              {formatCount(usage.requests, language)}
            </span>
          </div>
          <div class="cell" data-cell="errors">
            <span class="label">{t('overview.errors')}</span>
            <span class={`figure${usage.failed > 0 ? ' danger-text' : ''}`}>
              {formatCount(usage.failed, language)}
              {rate !== null && <span class="muted small"> {rate}</span>}
            </span>
          </div>
          <div class="cell" data-cell="tokens">
            <span class="label">{t('overview.tokens')}</span>
            <span class="figure" title={`${formatNumber(usage.inputTokens, language)} in · ${formatNumber(usage.outputTokens, language)} out`}>
              {formatCount(usage.totalTokens, language)}
            </span>
          </div>
          <div class="cell" data-cell="spent">
            <span class="label">{t('overview.spent')}</span>
            <span class="figure">
              {usage.charged.length === 0
                ? formatMoney(0, summary.currency.default, language, summary)
                : usage.charged.map((c) => formatMoney(c.amount, c.currency, language, summary)).join(' + ')}
            </span>
          </div>
        </div>
      )}
      <div class="card-foot">
        {updatedAt !== null && <span class="muted small">{t('overview.updatedAt', { time: formatClock(updatedAt, language) })}</span>}
        <button type="button" class="link" onClick={() => openWeb('usage', language)}>
          {t('overview.details')}
        </button>
      </div>
    </div>
  );
}

/** `waiting`: the summary, which gives the time zone of the days, has not answered yet. */
function ChartCard({ summary, waiting }: { summary: AccountSummary | null; waiting: boolean }) {
  const { t, language } = useLanguage();
  const { refreshTick } = useShell();
  const guard = useSignedOutGuard();
  const [days, setDays] = useState<'7' | '30'>('7');
  const [ranking, setRanking] = useState<'models' | 'keys'>('models');
  const [data, setData] = useState<UsageBreakdown | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deviceKeys, setDeviceKeys] = useState<{ id: string; tool: string }[]>([]);
  const timeZone = summary?.timeZone ?? null;

  useEffect(() => {
    CommandClient.deviceKeys().then(
      (answer) =>
        setDeviceKeys(
          (Array.isArray(answer) ? answer : [])
            .filter((k): k is { id: string; tool: string } => typeof k?.id === 'string' && typeof k?.tool === 'string')
            .map((k) => ({ id: k.id, tool: k.tool })),
        ),
      ignore,
    );
  }, []);

  useEffect(() => {
    if (waiting) return undefined;
    let current = true;
    const query = timeZone === null ? { granularity: '1d' } : chartQuery(Date.now(), timeZone, Number(days));
    guard(() => CommandClient.usageBreakdown(query)).then(
      (answer) => {
        if (!current) return;
        setData(readUsageBreakdown(answer));
        setError(null);
      },
      (e: unknown) => current && setError(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, [days, timeZone, refreshTick, guard, waiting]);

  const currency = data?.currency ?? summary?.currency.default ?? 'VND';
  const requestsWord = t('overview.requests').toLocaleLowerCase(language);
  const money = (value: string) => formatMoney(value, currency, language, summary);
  const heights = data ? barHeights(data.series) : [];
  const rows = data
    ? ranking === 'models'
      ? topRows(data.models).map((r) => ({ id: r.model, label: r.model, r }))
      : topRows(data.keys).map((r) => {
          const tool = deviceKeys.find((k) => k.id === r.id)?.tool;
          return { id: r.id || r.name, label: keyUsageLabel(r, tool ? clientLabel(tool) : null, t('activity.noKey')), r };
        })
    : [];
  return (
    <div class="panel card" data-card="chart">
      <div class="card-head">
        <h2>{t('chart.title')}</h2>
        <Segmented label={t('chart.title')} choices={(['7', '30'] as const).map((d) => ({ value: d, label: t('chart.days', { count: d }) }))} value={days} onChange={setDays} />
      </div>
      {error !== null && <Notice tone="error">{error}</Notice>}
      {data === null ? (
        error === null && <Placeholder lines={4} />
      ) : (
        <>
          <p class="chart-totals">
            <span>
              {formatCount(data.totals.requests, language)} {requestsWord}
            </span>
            <span>{money(data.totals.charged)}</span>
          </p>
          {data.series.length === 0 ? (
            <p class="muted">{t('chart.empty')}</p>
          ) : (
            <div class="bars" role="img" aria-label={t('chart.bars')}>
              {data.series.map((row, i) => (
                <span key={row.date || i} class="bar" style={{ height: `${heights[i]}%` }} data-height={heights[i]} title={[row.date, formatCount(row.requests, language), money(row.charged)].join(' · ')} />
              ))}
            </div>
          )}
          <div class="card-head">
            <h3>{t('chart.top')}</h3>
            <Segmented
              label={t('chart.top')}
              choices={[
                { value: 'models' as const, label: t('chart.models') },
                { value: 'keys' as const, label: t('chart.keys') },
              ]}
              value={ranking}
              onChange={setRanking}
            />
          </div>
          {rows.length === 0 ? (
            <p class="muted">—</p>
          ) : (
            <ul class="plain-list ranking">
              {rows.map(({ id, label, r }) => (
                <li key={id} class="row">
                  <span class="row-label">{label}</span>
                  <span class="muted small">
                    {formatCount(r.requests, language)} {requestsWord} · {money(r.charged)}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}
