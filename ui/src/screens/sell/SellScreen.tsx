// The Sell screen: the live selling status with pause and stop, the sources, the tool on this
// computer, the options, the earnings, and the wizard that creates a source.

import { useCallback, useEffect, useId, useRef, useState } from 'preact/hooks';
import { ConfirmDialog } from '../../controls/dialog';
import { Segmented, SwitchRow } from '../../controls/form';
import { BusyButton, BusyLine, EmptyState, Notice, StatusDot } from '../../controls/marks';
import { Disclosure } from '../../controls/reveal';
import { BackendEvents, CommandClient, errorText } from '../../lib/client';
import { formatCount } from '../../lib/format';
import { useLanguage } from '../../lib/language';
import { readChoice, writeChoice } from '../../lib/prefs';
import { obj } from '../../lib/read';
import { useBackendEvent } from '../../lib/useBackendEvent';
import { openWebPage, WebPages } from '../../lib/web';
import { useShell, useSignedOutGuard } from '../../shell/context';
import { useIntents } from '../../shell/intents';
import { showToast } from '../../shell/toasts';
import { LocalToolStep } from './LocalToolStep';
import {
  formatSellMoney,
  isProblemStatus,
  isSellerStatus,
  optionalText,
  optionsFormOf,
  patchStatus,
  readEarnings,
  readSellerStatus,
  readSupplierProgram,
  readSupplierSources,
  reasonKey,
  saveInput,
  secondsLeft,
  shownSources,
  sourceStatusText,
  sourceTone,
  stateLine,
  toolFormOf,
  utcOffsetMinutes,
  type OptionsForm,
  type SellEarnings,
  type SellerStatus,
  type SupplierProgram,
  type SupplierSource,
  type ToolForm,
} from './model';
import { SellWizard } from './SellWizard';
import './sell.css';

export const SELL_CHANGED = 'tva:sell-changed';
const ASKED = 'sell.asked_background';

type Action = 'start' | 'pause' | 'stop' | 'save' | 'retry';
type NoticeState = { tone: 'error' | 'info'; text: string } | null;

/** What an action's run gives: an answer to look at, or the hours error already shown. */
const BAD_HOURS = Symbol('bad hours');

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const onChange = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', onChange);
    return () => document.removeEventListener('visibilitychange', onChange);
  }, []);
  return visible;
}

export function SellScreen() {
  const { t, language } = useLanguage();
  const { refreshTick } = useShell();
  const guard = useSignedOutGuard();
  const visible = usePageVisible();

  const [status, setStatus] = useState<SellerStatus | null>(null);
  const [tool, setTool] = useState<ToolForm | null>(null);
  const [options, setOptions] = useState<OptionsForm | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [program, setProgram] = useState<SupplierProgram | null>(null);
  const [sources, setSources] = useState<SupplierSource[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [notice, setNotice] = useState<NoticeState>(null);
  const [busy, setBusy] = useState<Action | null>(null);
  const [retrying, setRetrying] = useState<string | null>(null);
  const [forced, setForced] = useState<'open' | 'closed' | null>(null);
  const [asking, setAsking] = useState(false);
  // Redraws every second for the retry countdown.
  const [, setTick] = useState(0);
  const filled = useRef(false);

  const shown = shownSources(sources, language);

  const statusLoad = useCallback(async () => {
    const status = readSellerStatus(await CommandClient.sellStatus());
    setStatus(status);
    if (!filled.current) {
      filled.current = true;
      setTool(toolFormOf(status));
      setOptions(optionsFormOf(status));
      setSelected(status.settings.source_id);
    }
  }, []);

  const accountLoad = useCallback(async () => {
    try {
      const program = readSupplierProgram(await guard(() => CommandClient.supplierProgram()));
      setProgram(program);
      setLoadError(null);
      setSources(program.hasProfile ? readSupplierSources(await guard(() => CommandClient.supplierSources())) : []);
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [guard]);

  useEffect(() => {
    statusLoad().catch((e) => setNotice({ tone: 'error', text: errorText(e) }));
    void accountLoad();
  }, [refreshTick]);

  useBackendEvent(BackendEvents.sellStatus, (payload) => setStatus((s) => (s ? patchStatus(s, payload) : s)));

  useEffect(() => {
    const onChanged = () => void statusLoad().catch(() => undefined);
    addEventListener(SELL_CHANGED, onChanged);
    return () => removeEventListener(SELL_CHANGED, onChanged);
  }, [statusLoad]);

  // Polling: faster while a source waits for its test or review.
  const waiting = shown.some((s) => s.status === 'testing' || s.status === 'pending_review');
  useEffect(() => {
    if (!visible) return undefined;
    const timer = setInterval(() => void accountLoad(), waiting ? 15_000 : 60_000);
    return () => clearInterval(timer);
  }, [visible, waiting, accountLoad]);

  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, []);

  // The first shown source is selected when none (or a missing one) is.
  useEffect(() => {
    if (shown.length > 0 && (selected === null || !shown.some((s) => s.id === selected))) setSelected(shown[0].id);
  }, [shown.map((s) => s.id).join(' '), selected]);

  useIntents(['sell-source'], (intent) => {
    if (intent.kind !== 'sell-source') return;
    setSelected(intent.source);
    setForced('closed');
  });

  const askBackground = async () => {
    if (readChoice(ASKED) === '1') return;
    let prefs: Record<string, unknown> | null = null;
    try {
      prefs = obj(await CommandClient.desktopPrefs());
    } catch {
      return;
    }
    if (prefs.background !== true || prefs.autostart === false) setAsking(true);
    else writeChoice(ASKED, '1');
  };

  const act = async (name: Action, run: () => Promise<unknown>, toast?: string): Promise<boolean> => {
    setBusy(name);
    setNotice(null);
    try {
      const answer = await run();
      if (answer === BAD_HOURS) return false;
      if (isSellerStatus(answer)) setStatus(readSellerStatus(answer));
      if (toast) showToast({ text: toast, tone: 'success' });
      return true;
    } catch (e) {
      setNotice({ tone: 'error', text: errorText(e) });
      return false;
    } finally {
      setBusy(null);
    }
  };

  /** Saves both forms; the hours error stops it. */
  const save = async (): Promise<unknown> => {
    if (!tool || !options) return BAD_HOURS;
    const input = saveInput(tool, options, utcOffsetMinutes());
    if (input === null) {
      setNotice({ tone: 'error', text: t('sell.options.badHours') });
      return BAD_HOURS;
    }
    const answer = await guard(() => CommandClient.sellSave(input, optionalText(tool.key), optionalText(options.proxy)));
    const saved = readSellerStatus(answer);
    setStatus(saved);
    setTool(toolFormOf(saved));
    setOptions(optionsFormOf(saved));
    return answer;
  };

  const start = async () => {
    const source = shown.find((s) => s.id === selected) ?? null;
    let started = false;
    const ok = await act('start', async () => {
      const saved = await save();
      if (saved === BAD_HOURS || selected === null) return saved;
      const answer = await guard(() => CommandClient.sellStart(selected, source?.name ?? null));
      started = true;
      return answer;
    });
    if (ok && started) await askBackground();
  };

  const removeProxy = () => {
    if (!status || !options) return;
    const s = status.settings;
    void act('save', () =>
      guard(() =>
        CommandClient.sellSave(
          { local_url: s.local_url || (tool?.url.trim() ?? ''), local_kind: s.local_kind, max_concurrency: s.max_concurrency, hours: s.hours, utc_offset_minutes: utcOffsetMinutes() },
          undefined,
          '',
        ),
      ),
    );
  };

  const retrySource = async (id: string) => {
    setRetrying(id);
    setBusy('retry');
    setNotice(null);
    try {
      await guard(() => CommandClient.supplierSourceAction(id, 'submit'));
      await accountLoad();
      showToast({ text: t('sell.source.retried'), tone: 'success' });
    } catch (e) {
      setNotice({ tone: 'error', text: errorText(e) });
    } finally {
      setRetrying(null);
      setBusy(null);
    }
  };

  const finished = (id: string) => {
    setForced('closed');
    setSelected(id);
    showToast({ text: t('sell.wizard.sent'), tone: 'success' });
    void Promise.all([statusLoad().catch(() => undefined), accountLoad()]).then(() => askBackground());
  };

  const openSupplier = () => void openWebPage(WebPages.supplier, language).catch(() => undefined);

  const head = (
    <div class="screen-head">
      <h1>{t('sell.title')}</h1>
      <p class="muted">{t('sell.intro')}</p>
      {program?.hasProfile && (
        <button type="button" class="button small" onClick={openSupplier}>
          {t('sell.openWeb')}
        </button>
      )}
    </div>
  );

  if (!status || !tool || !options) {
    return (
      <section class="panel sell-screen" data-screen="sell">
        {head}
        {notice ? <Notice tone="error">{notice.text}</Notice> : <BusyLine>{t('common.loading')}</BusyLine>}
      </section>
    );
  }

  const selling = status.running;
  const canStart = program?.tunnelEnabled === true && selected !== null && tool.url.trim() !== '' && !selling;
  const wizardShown =
    program !== null && (program.programEnabled || program.hasProfile) && (forced === 'open' || (forced === null && shown.length === 0));

  return (
    <section class="panel sell-screen" data-screen="sell">
      {head}
      {notice && <Notice tone={notice.tone}>{notice.text}</Notice>}
      {loadError !== null && (
        <Notice
          tone="error"
          action={
            <button type="button" class="button small" onClick={() => void accountLoad()}>
              {t('common.retry')}
            </button>
          }
        >
          {t('sell.loadFailed', { message: loadError })}
        </Notice>
      )}
      {program !== null && !program.programEnabled && !program.hasProfile && <Notice tone="warning">{t('sell.notOpen')}</Notice>}
      {(selling || status.tunnel?.state === 'rejected') && (
        <StatusCard
          status={status}
          program={program}
          busy={busy}
          onPause={() => void act('pause', () => guard(() => CommandClient.sellPause(!status.settings.paused)))}
          onStop={() => void act('stop', () => guard(() => CommandClient.sellStop()))}
        />
      )}
      {program === null && loadError === null && <BusyLine>{t('common.loading')}</BusyLine>}
      {wizardShown && program && (
        <SellWizard
          status={status}
          program={program}
          form={tool}
          onFormChange={setTool}
          reloadAccount={accountLoad}
          onFinished={finished}
          onCancel={shown.length > 0 ? () => setForced('closed') : undefined}
        />
      )}
      {!wizardShown && program?.hasProfile && (
        <>
          <section class="card sources">
            <div class="card-head">
              <h2>{t('sell.source.title')}</h2>
              <button type="button" class="button small" disabled={selling} onClick={() => setForced('open')}>
                {t('sell.source.add')}
              </button>
            </div>
            {shown.length === 0 ? (
              <EmptyState
                title={t('sell.noSources')}
                text={t('sell.noSourcesHint')}
                action={
                  <button type="button" class="button primary" disabled={selling} onClick={() => setForced('open')}>
                    {t('sell.source.add')}
                  </button>
                }
              />
            ) : (
              <div class="choice-list" role="radiogroup" aria-label={t('sell.source.title')}>
                {shown.map((source) => (
                  <SourceEntry
                    key={source.id}
                    source={source}
                    selected={source.id === selected}
                    disabled={selling && source.id !== selected}
                    retrying={retrying === source.id}
                    busy={busy !== null}
                    onSelect={() => setSelected(source.id)}
                    onRetry={() => void retrySource(source.id)}
                    onFix={openSupplier}
                  />
                ))}
              </div>
            )}
          </section>
          {!selling && (
            <section class="card local">
              <h2>{t('sell.local.title')}</h2>
              <LocalToolStep status={status} form={tool} onChange={setTool} />
              <div class="card-foot">
                {!canStart && <p class="muted small">{t('sell.startHint')}</p>}
                <BusyButton class="button primary" busy={busy === 'start'} disabled={!canStart || busy !== null} onClick={() => void start()}>
                  {t('sell.start')}
                </BusyButton>
              </div>
            </section>
          )}
        </>
      )}
      <OptionsSection
        status={status}
        options={options}
        onChange={setOptions}
        busy={busy}
        canSave={tool.url.trim() !== ''}
        onSave={() => void act('save', save, t('sell.saved'))}
        onRemoveProxy={removeProxy}
      />
      {program?.hasProfile && <EarningsCard />}
      <Disclosure title={t('sell.privacy.title')}>
        <ul class="plain-list">
          <li>{t('sell.privacy.prompts')}</li>
          <li>{t('sell.privacy.counting')}</li>
          <li>{t('sell.privacy.reasoning')}</li>
          <li>{t('sell.privacy.tray')}</li>
        </ul>
      </Disclosure>
      <BackgroundQuestion open={asking} onClose={() => setAsking(false)} />
    </section>
  );
}

function StatusCard({
  status,
  program,
  busy,
  onPause,
  onStop,
}: {
  status: SellerStatus;
  program: SupplierProgram | null;
  busy: Action | null;
  onPause: () => void;
  onStop: () => void;
}) {
  const { t, language } = useLanguage();
  const line = stateLine(status);
  const { tunnel, running } = status;
  const error = tunnel?.last_error ?? null;
  const reason = error && (tunnel?.state !== 'online' || !running) ? (reasonKey(error.code) ? t(reasonKey(error.code) as string) : t('sell.status.lastError', { message: error.message })) : null;
  return (
    <section class="card status-card" aria-label={t('sell.status.title')}>
      <div class="card-head">
        <h2>{t('sell.status.title')}</h2>
        {program?.hasProfile && (
          <span class="muted small">
            {t('sell.status.today', { amount: formatSellMoney(program.earnedToday, program.currency, language), count: program.requestsToday })}
          </span>
        )}
      </div>
      <p class="state-line" data-state={tunnel?.state ?? 'none'}>
        <StatusDot tone={line.tone} />
        <span>{t(line.key)}</span>
      </p>
      {running && (
        <>
          {tunnel?.source_name && <p>{t('sell.status.source', { name: tunnel.source_name })}</p>}
          <div class="button-row">
            <BusyButton class="button" busy={busy === 'pause'} disabled={busy !== null} onClick={onPause}>
              {status.settings.paused ? t('sell.resume') : t('sell.pause')}
            </BusyButton>
            <BusyButton class="button danger" busy={busy === 'stop'} disabled={busy !== null} onClick={onStop}>
              {t('sell.stop')}
            </BusyButton>
          </div>
        </>
      )}
      {running && tunnel && (
        <p class="muted small counts">
          {t('sell.status.inFlight', { count: tunnel.in_flight, max: tunnel.max_concurrency })} · {t('sell.status.served', { count: tunnel.served })} ·{' '}
          {t('sell.status.failed', { count: tunnel.failed })}
          {tunnel.state === 'waiting' && tunnel.retry_at !== null && (
            <span class="retry-in">
              {' · '}
              {t('sell.status.retryIn', { seconds: secondsLeft(tunnel.retry_at, Date.now()) })}
            </span>
          )}
        </p>
      )}
      {running && !status.within_hours && <p class="muted">{t('sell.status.outsideHours')}</p>}
      {reason && <p class={tunnel?.state === 'rejected' ? 'danger-text' : 'muted'}>{reason}</p>}
    </section>
  );
}

function SourceEntry({
  source,
  selected,
  disabled,
  retrying,
  busy,
  onSelect,
  onRetry,
  onFix,
}: {
  source: SupplierSource;
  selected: boolean;
  disabled: boolean;
  retrying: boolean;
  busy: boolean;
  onSelect: () => void;
  onRetry: () => void;
  onFix: () => void;
}) {
  const { t } = useLanguage();
  const statusText = sourceStatusText(source, t);
  const problem = isProblemStatus(source.status);
  let second = statusText;
  if (source.status === 'test_failed') second = t('sell.source.testFailed', { step: source.failedStep ?? '?' });
  else if (source.reviewNote !== null) second = t('sell.source.note', { note: source.reviewNote });
  return (
    <div class="source-entry" data-source={source.id}>
      <button type="button" role="radio" class="choice" aria-checked={selected} disabled={disabled} onClick={onSelect}>
        <StatusDot tone={sourceTone(source)} />
        <span class="choice-text">
          <span class="choice-label">{source.name}</span>
          <span class="muted small">
            {t('sell.source.models', { count: source.modelCount })} · {statusText}
          </span>
        </span>
      </button>
      {problem && (
        <div class="source-problem">
          <span class="small">{second}</span>
          <div class="button-row">
            {source.status === 'test_failed' && (
              <BusyButton class="button small" busy={retrying} disabled={busy} onClick={onRetry}>
                {t('sell.source.retry')}
              </BusyButton>
            )}
            <button type="button" class="button small" onClick={onFix}>
              {t('sell.source.fixOnWeb')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function OptionsSection({
  status,
  options,
  onChange,
  busy,
  canSave,
  onSave,
  onRemoveProxy,
}: {
  status: SellerStatus;
  options: OptionsForm;
  onChange: (options: OptionsForm) => void;
  busy: Action | null;
  canSave: boolean;
  onSave: () => void;
  onRemoveProxy: () => void;
}) {
  const { t } = useLanguage();
  const id = useId();
  const hours = status.settings.hours;
  return (
    <Disclosure
      title={
        <>
          {t('sell.options.title')}
          {hours && <span class="muted disclosure-hint">{`${hours.start}–${hours.end}`}</span>}
        </>
      }
    >
      <div class="field">
        <label for={`${id}-c`}>{t('sell.options.concurrency')}</label>
        <input id={`${id}-c`} type="number" min={1} max={64} value={options.concurrency} onInput={(e) => onChange({ ...options, concurrency: e.currentTarget.value })} />
        <span class="muted small">{t('sell.options.concurrencyHint')}</span>
      </div>
      <div class="field">
        <label for={`${id}-p`}>{t('sell.options.proxy')}</label>
        <div class="field-row">
          <input
            id={`${id}-p`}
            type="text"
            class="mono"
            autoComplete="off"
            value={options.proxy}
            placeholder="socks5h://127.0.0.1:1080"
            onInput={(e) => onChange({ ...options, proxy: e.currentTarget.value })}
          />
          {status.proxy !== null && (
            <BusyButton class="button" busy={false} disabled={busy !== null} onClick={onRemoveProxy}>
              {t('sell.options.clearProxy')}
            </BusyButton>
          )}
        </div>
        <span class="muted small">{status.proxy !== null ? t('sell.options.proxySaved', { proxy: status.proxy }) : t('sell.options.proxyHint')}</span>
      </div>
      <SwitchRow label={t('sell.options.hours')} description={t('sell.options.hoursHint')} checked={options.hoursOn} onChange={(on) => onChange({ ...options, hoursOn: on })} />
      {options.hoursOn && (
        <div class="field-row hours">
          <label>
            <span>{t('sell.options.from')}</span>
            <input type="text" inputMode="numeric" class="mono" value={options.from} onInput={(e) => onChange({ ...options, from: e.currentTarget.value })} />
          </label>
          <label>
            <span>{t('sell.options.to')}</span>
            <input type="text" inputMode="numeric" class="mono" value={options.to} onInput={(e) => onChange({ ...options, to: e.currentTarget.value })} />
          </label>
        </div>
      )}
      <div class="card-foot">
        <p class="muted small">{status.running ? t('sell.options.liveHint') : t('sell.options.onStartHint')}</p>
        <BusyButton class="button primary" busy={busy === 'save'} disabled={!canSave || busy !== null} onClick={onSave}>
          {t('sell.save')}
        </BusyButton>
      </div>
    </Disclosure>
  );
}

function EarningsCard() {
  const { t, language } = useLanguage();
  const { refreshTick } = useShell();
  const guard = useSignedOutGuard();
  const [days, setDays] = useState<'7' | '30'>('7');
  const [by, setBy] = useState<'source' | 'model'>('source');
  const [earnings, setEarnings] = useState<SellEarnings | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    guard(() => CommandClient.supplierEarnings(Number(days)))
      .then((answer) => {
        if (!current) return;
        setEarnings(readEarnings(answer));
        setError(null);
      })
      .catch((e) => current && setError(errorText(e)));
    return () => {
      current = false;
    };
  }, [days, refreshTick]);

  const rows = earnings ? (by === 'source' ? earnings.bySource : earnings.byModel) : [];
  const anyRows = earnings !== null && (earnings.bySource.length > 0 || earnings.byModel.length > 0);
  return (
    <section class="card earnings">
      <div class="card-head">
        <h2>{t('sell.earnings.title')}</h2>
        <Segmented
          label={t('sell.earnings.title')}
          value={days}
          onChange={setDays}
          choices={[
            { value: '7', label: t('sell.earnings.days', { count: 7 }) },
            { value: '30', label: t('sell.earnings.days', { count: 30 }) },
          ]}
        />
      </div>
      {error !== null ? (
        <Notice tone="error">{error}</Notice>
      ) : earnings === null ? (
        <BusyLine>{t('common.loading')}</BusyLine>
      ) : (
        <>
          <p class="earnings-total">{formatSellMoney(earnings.total, earnings.currency, language)}</p>
          <p class="muted small">{t('sell.earnings.served', { count: formatCount(earnings.served, language) })}</p>
          {Number(earnings.accrued) > 0 && <p class="muted small">{t('sell.earnings.accrued', { amount: formatSellMoney(earnings.accrued, earnings.currency, language) })}</p>}
          {anyRows ? (
            <>
              <Segmented
                label={t('sell.earnings.title')}
                value={by}
                onChange={setBy}
                choices={[
                  { value: 'source', label: t('sell.earnings.bySource') },
                  { value: 'model', label: t('sell.earnings.byModel') },
                ]}
              />
              <ul class="earnings-rows">
                {rows.slice(0, 5).map((row) => (
                  <li key={row.key} class="row">
                    <span class="row-label">{row.label}</span>
                    <span class="muted small">{formatCount(row.served, language)}</span>
                    <span>{formatSellMoney(row.earned, earnings.currency, language)}</span>
                  </li>
                ))}
              </ul>
            </>
          ) : (
            <p class="muted">{t('sell.earnings.none')}</p>
          )}
        </>
      )}
    </section>
  );
}

function BackgroundQuestion({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useLanguage();
  const close = () => {
    writeChoice(ASKED, '1');
    onClose();
  };
  const keep = async () => {
    close();
    try {
      await CommandClient.setBackground(true);
      await CommandClient.setAutostart(true);
      showToast({ text: t('sell.background.done'), tone: 'success' });
    } catch (e) {
      showToast({ text: errorText(e), tone: 'error' });
    }
  };
  return (
    <ConfirmDialog open={open} onClose={close} title={t('sell.background.title')} confirmLabel={t('sell.background.yes')} onConfirm={() => void keep()}>
      <p>{t('sell.background.body')}</p>
    </ConfirmDialog>
  );
}
