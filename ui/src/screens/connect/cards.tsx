// The install card of a missing tool, the test-request panel and the health card.

import { useEffect, useState } from 'preact/hooks';
import { CodeBlock } from '../../controls/copy';
import { ConfirmDialog } from '../../controls/dialog';
import { BusyButton, BusyLine, Notice } from '../../controls/marks';
import { CommandClient, errorText } from '../../lib/client';
import { clientLabel } from '../../lib/clients';
import { useLanguage } from '../../lib/language';
import { readChoice, writeChoice } from '../../lib/prefs';
import { useSignedOutGuard } from '../../shell/context';
import { KeyPicker, ModelSlotPicker, useKeyModels, useToolKey } from './data';
import { obj } from './model';
import type { RunTracker } from './RunLog';
import { validModelId } from './runs';

interface InstallInfo {
  command: string;
  docs: string | null;
  needs_node: boolean;
}

export function readInstallInfo(answer: unknown): InstallInfo | null {
  const raw = obj(answer);
  if (typeof raw.command !== 'string' || raw.command === '') return null;
  return { command: raw.command, docs: typeof raw.docs === 'string' ? raw.docs : null, needs_node: raw.needs_node === true };
}

export function InstallCard({ tool, tracker }: { tool: string; tracker: RunTracker }) {
  const { t, language } = useLanguage();
  const [info, setInfo] = useState<InstallInfo | null | undefined>(undefined);
  const [confirming, setConfirming] = useState(false);
  const label = clientLabel(tool);

  useEffect(() => {
    let current = true;
    CommandClient.installInfo(tool).then(
      (answer) => current && setInfo(readInstallInfo(answer)),
      () => current && setInfo(null),
    );
    return () => {
      current = false;
    };
  }, [tool]);

  if (info === undefined) return null;
  if (info === null) return <Notice tone="warning">{t('install.none', { tool: label })}</Notice>;
  const docs = info.docs;
  return (
    <div class="card warning install-card">
      <p>{t('install.missing', { tool: label })}</p>
      <CodeBlock title="shell" code={info.command} />
      {info.needs_node && <p class="muted">{t('install.needsNode')}</p>}
      <div class="button-row">
        <BusyButton class="button primary" busy={tracker.action === 'install'} disabled={tracker.running} onClick={() => setConfirming(true)}>
          {t('install.button', { tool: label })}
        </BusyButton>
        {docs && (
          <button type="button" class="button" onClick={() => CommandClient.openDoc(docs).catch(() => undefined)}>
            {t('install.docs')}
          </button>
        )}
      </div>
      <ConfirmDialog
        open={confirming}
        onClose={() => setConfirming(false)}
        title={t('install.button', { tool: label })}
        description={t('install.confirm')}
        confirmLabel={t('install.run')}
        onConfirm={() => {
          setConfirming(false);
          void tracker.runWith(() => CommandClient.installTool(tool, language), 'install');
        }}
      >
        <pre class="code">{info.command}</pre>
      </ConfirmDialog>
    </div>
  );
}

interface TestResult {
  ok: boolean;
  status: number | null;
  latency_ms: number | null;
  model: string | null;
  text: string | null;
}

function readTestResult(answer: unknown): TestResult {
  const raw = obj(answer);
  return {
    ok: raw.ok === true,
    status: typeof raw.status === 'number' ? raw.status : null,
    latency_ms: typeof raw.latency_ms === 'number' ? raw.latency_ms : null,
    model: typeof raw.model === 'string' && raw.model !== '' ? raw.model : null,
    text: typeof raw.text === 'string' && raw.text !== '' ? raw.text : null,
  };
}

export function TestPanel() {
  const { t } = useLanguage();
  const guard = useSignedOutGuard();
  const [keyId, chooseKey] = useToolKey('test', null);
  const { models, loading, error: modelsError } = useKeyModels(keyId);
  const [picked, setPicked] = useState<string | null>(readChoice('model.test'));
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<TestResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const model = models.some((m) => m.id === picked) ? picked : (models[0]?.id ?? null);

  const send = () => {
    if (!keyId || !validModelId(model)) return;
    setSending(true);
    setResult(null);
    setError(null);
    const payload = { model, messages: [{ role: 'user', content: 'Reply with the single word: ready' }], max_tokens: 16, stream: false };
    guard(() => CommandClient.testRequest(keyId, payload))
      .then((answer) => setResult(readTestResult(answer)))
      .catch((e) => setError(errorText(e)))
      .finally(() => setSending(false));
  };

  const head = result && (result.ok ? t('connect.test.ok', { ms: result.latency_ms ?? '?' }) : t('connect.test.failed', { status: result.status ?? '?' }));
  return (
    <div class="test-panel stack">
      <KeyPicker keyId={keyId} onChoose={chooseKey} />
      {models.length > 0 ? (
        <ModelSlotPicker
          tool="test"
          slot="model"
          value={model}
          models={models}
          onChange={(id) => {
            setPicked(id);
            writeChoice('model.test', id);
          }}
        />
      ) : (
        loading && <BusyLine>{t('connect.loadingModels')}</BusyLine>
      )}
      {modelsError !== null && <Notice tone="error">{modelsError}</Notice>}
      <div class="button-row">
        <BusyButton class="button primary" busy={sending} disabled={!keyId || !validModelId(model)} onClick={send}>
          {sending ? t('connect.test.sending') : t('connect.test.send')}
        </BusyButton>
      </div>
      <p class="muted small">{t('connect.test.note')}</p>
      {result && (
        <Notice tone={result.ok ? 'success' : 'error'}>
          {result.model ? `${head} · ${result.model}` : head}
          {result.text !== null && <span class="test-text selectable">{`\n${result.text}`}</span>}
        </Notice>
      )}
      {error !== null && <Notice tone="error">{error}</Notice>}
    </div>
  );
}

interface HealthCheck {
  id: string;
  status: 'ok' | 'warn' | 'fail' | 'skip';
  detail: string | null;
  reason: string | null;
}

interface HealthResult {
  tool: string;
  checks: HealthCheck[];
}

function readHealth(answer: unknown): HealthResult {
  const raw = obj(answer);
  const checks = (Array.isArray(raw.checks) ? raw.checks : []).flatMap((c) => {
    const check = obj(c);
    if (typeof check.id !== 'string') return [];
    const status = (['ok', 'warn', 'fail', 'skip'] as const).find((s) => s === check.status) ?? 'skip';
    return [
      {
        id: check.id,
        status,
        detail: typeof check.detail === 'string' ? check.detail : null,
        reason: typeof check.reason === 'string' ? check.reason : null,
      },
    ];
  });
  return { tool: typeof raw.tool === 'string' ? raw.tool : '', checks };
}

export type HealthFix = 'install' | 'apply' | 'key' | 'models';

const REASONS: Record<string, { advice: string; fix: HealthFix | 'retry' }> = {
  not_installed: { advice: 'notInstalled', fix: 'install' },
  other_provider: { advice: 'apply', fix: 'apply' },
  no_config: { advice: 'apply', fix: 'apply' },
  unknown_key: { advice: 'key', fix: 'key' },
  key_inactive: { advice: 'key', fix: 'key' },
  spend_limit: { advice: 'spendLimit', fix: 'key' },
  models_missing: { advice: 'models', fix: 'models' },
  request_failed: { advice: 'request', fix: 'retry' },
};

const STATUS_MARKS = { ok: '✓', warn: '!', fail: '✕', skip: '–' };

export function HealthCard({ tool, quickCheck, onFix }: { tool: string; quickCheck: number; onFix?: (fix: HealthFix) => void }) {
  const { t } = useLanguage();
  const guard = useSignedOutGuard();
  const [running, setRunning] = useState<'quick' | 'full' | null>(null);
  const [result, setResult] = useState<{ health: HealthResult; mode: 'quick' | 'full' } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const check = (mode: 'quick' | 'full') => {
    setRunning(mode);
    setError(null);
    guard(() => CommandClient.toolHealth(tool, mode === 'quick'))
      .then((answer) => setResult({ health: readHealth(answer), mode }))
      .catch((e) => setError(errorText(e)))
      .finally(() => {
        setRunning(null);
      });
  };

  useEffect(() => {
    if (quickCheck > 0) check('quick');
  }, [quickCheck]);

  const shown = result && result.health.tool === tool ? result : null;
  const allOk = shown !== null && shown.health.checks.length > 0 && shown.health.checks.every((c) => c.status === 'ok');
  const busy = running !== null;

  return (
    <div class="card health-card">
      <div class="row">
        <div class="row-text">
          <span class="row-label">{t('health.title')}</span>
          <span class="muted small">{t('health.hint')}</span>
        </div>
        <BusyButton class="button" busy={running === 'quick'} disabled={busy} onClick={() => check('quick')}>
          {shown ? t('health.again') : t('health.run')}
        </BusyButton>
      </div>
      {busy && !shown && <BusyLine>{t('health.running')}</BusyLine>}
      {error !== null && <Notice tone="error">{error}</Notice>}
      {shown && (
        <ul class="health-checks">
          {shown.health.checks.map((c) => {
            const label = c.id === 'request' && shown.mode === 'quick' ? t('health.checks.probe') : t(`health.checks.${c.id}`);
            const reason = c.status === 'fail' && c.reason ? REASONS[c.reason] : undefined;
            const fixable = reason && (reason.fix === 'retry' || onFix);
            return (
              <li key={c.id} class={`health-check ${c.status}`} data-check={c.id}>
                <span class="health-mark" aria-hidden="true">
                  {STATUS_MARKS[c.status]}
                </span>
                <div class="row-text">
                  <span>{label}</span>
                  {c.detail && <span class="mono selectable small">{c.detail}</span>}
                  {reason && <span class="muted small">{t(`health.advice.${reason.advice}`)}</span>}
                  {reason && fixable && (
                    <div>
                      <button
                        type="button"
                        class="button small"
                        disabled={busy}
                        onClick={() => (reason.fix === 'retry' ? check(shown.mode) : onFix?.(reason.fix))}
                      >
                        {t(`health.fix.${reason.fix}`)}
                      </button>
                    </div>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {allOk && shown?.mode === 'quick' && (
        <Notice
          tone="success"
          action={
            <BusyButton class="button small" busy={running === 'full'} disabled={busy} onClick={() => check('full')}>
              {t('health.realRequest')}
            </BusyButton>
          }
        >
          {t('health.quickOk')}
        </Notice>
      )}
      {allOk && shown?.mode === 'full' && <Notice tone="success">{t('health.allOk')}</Notice>}
    </div>
  );
}
