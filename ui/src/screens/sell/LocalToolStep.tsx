// The tool on this computer: finds the local model servers on their usual ports, checks the
// chosen address and tells the service which models it serves. Also step 1 of the wizard.

import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { StatusDot, BusyButton, BusyLine } from '../../controls/marks';
import { Disclosure } from '../../controls/reveal';
import { CommandClient, errorText } from '../../lib/client';
import { useLanguage } from '../../lib/language';
import { obj } from '../../lib/read';
import { kindName, type SellerStatus, type ToolForm } from './model';

export interface LocalCheck {
  ok: boolean;
  status: number;
  models: string[];
  error: string | null;
}

interface FoundTool {
  kind: string;
  url: string;
  status: number;
  models: number;
}

function readFound(answer: unknown): FoundTool[] {
  if (!Array.isArray(answer)) return [];
  return answer.map(obj).map((r) => ({
    kind: typeof r.kind === 'string' ? r.kind : '',
    url: typeof r.url === 'string' ? r.url : '',
    status: typeof r.status === 'number' ? r.status : 0,
    models: typeof r.models === 'number' ? r.models : 0,
  }));
}

export function readCheck(answer: unknown): LocalCheck {
  const r = obj(answer);
  return {
    ok: r.ok === true,
    status: typeof r.status === 'number' ? r.status : 0,
    models: Array.isArray(r.models) ? r.models.filter((m): m is string => typeof m === 'string') : [],
    error: typeof r.error === 'string' ? r.error : null,
  };
}

const needsKey = (status: number) => status === 401 || status === 403;

export interface LocalToolStepProps {
  status: SellerStatus;
  form: ToolForm;
  onChange: (form: ToolForm) => void;
  onCheck?: (check: LocalCheck | null) => void;
  disabled?: boolean;
}

export function LocalToolStep({ status, form, onChange, onCheck, disabled = false }: LocalToolStepProps) {
  const { t } = useLanguage();
  const [found, setFound] = useState<FoundTool[] | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<LocalCheck | null>(null);
  const latest = useRef({ form, onCheck });
  latest.current = { form, onCheck };
  const keyId = useId();
  const urlId = useId();
  const kindId = useId();

  const check = async (url: string, key: string, kind: string) => {
    if (url.trim() === '') return;
    setChecking(true);
    let outcome: LocalCheck;
    try {
      outcome = readCheck(await CommandClient.sellCheck(url, key === '' ? null : key));
    } catch (error) {
      outcome = { ok: false, status: 0, models: [], error: errorText(error) };
    }
    setChecking(false);
    setResult(outcome);
    latest.current.onCheck?.(outcome.ok ? outcome : null);
    if (outcome.ok && outcome.models.length > 0) {
      CommandClient.supplierLocalModels(kind, outcome.models).catch(() => undefined);
    }
  };

  const detect = async (first: boolean) => {
    setDetecting(true);
    let tools: FoundTool[] = [];
    try {
      tools = readFound(await CommandClient.sellDetect());
    } catch {
      // nothing found
    }
    setDetecting(false);
    setFound(tools);
    if (!first) return;
    const current = latest.current.form;
    if (current.url.trim() !== '') {
      void check(current.url, current.key, current.kind);
      return;
    }
    const pick = tools.find((tool) => tool.models > 0) ?? tools[0];
    if (pick) {
      onChange({ ...current, url: pick.url, kind: pick.kind });
      void check(pick.url, '', pick.kind);
    }
  };

  useEffect(() => {
    void detect(true);
  }, []);

  const choose = (tool: FoundTool) => {
    onChange({ ...form, url: tool.url, kind: tool.kind });
    void check(tool.url, form.key, tool.kind);
  };

  const inList = found?.some((tool) => tool.url === form.url) ?? false;
  const showKey = (result !== null && !result.ok && needsKey(result.status)) || form.key !== '';
  const keyField = (
    <div class="field">
      <label for={keyId}>{t('sell.local.key')}</label>
      <div class="field-row">
        <input
          id={keyId}
          type="password"
          autoComplete="off"
          value={form.key}
          disabled={disabled}
          placeholder={status.has_local_key ? t('sell.local.keySaved') : 'sk-…'}
          onInput={(e) => onChange({ ...form, key: e.currentTarget.value })}
        />
        <button type="button" class="button" disabled={disabled || checking || form.url.trim() === ''} onClick={() => void check(form.url, form.key, form.kind)}>
          {t('sell.local.check')}
        </button>
      </div>
      <span class="muted small">{t('sell.local.keyHint')}</span>
    </div>
  );
  const kinds = status.kinds.includes(form.kind) || form.kind === '' ? status.kinds : [...status.kinds, form.kind];

  return (
    <div class="local-tool">
      <div class="row">
        <p class="muted">{t('sell.local.hint')}</p>
        <BusyButton class="button small" busy={detecting} disabled={disabled} onClick={() => void detect(false)}>
          {detecting ? t('sell.local.detecting') : t('sell.local.detect')}
        </BusyButton>
      </div>
      {found === null ? (
        <BusyLine>{t('sell.local.detecting')}</BusyLine>
      ) : found.length === 0 ? (
        <p class="muted">{t('sell.local.none')}</p>
      ) : (
        <div class="choice-list" role="radiogroup" aria-label={t('sell.local.title')}>
          {found.map((tool) => (
            <button
              key={tool.url}
              type="button"
              role="radio"
              class="choice"
              aria-checked={tool.url === form.url}
              disabled={disabled}
              onClick={() => choose(tool)}
            >
              <StatusDot tone={needsKey(tool.status) ? 'warn' : 'ok'} />
              <span class="choice-text">
                <span class="choice-label">{kindName(tool.kind) ?? tool.kind}</span>
                <span class="muted mono">{tool.url}</span>
              </span>
              <span class="muted small">{needsKey(tool.status) ? t('sell.local.needsKey') : t('sell.local.models', { count: tool.models })}</span>
            </button>
          ))}
        </div>
      )}
      {showKey && keyField}
      <Disclosure title={<>{t('sell.local.other')}{form.url !== '' && !inList && <span class="muted disclosure-hint">{form.url}</span>}</>}>
        <div class="field">
          <label for={urlId}>{t('sell.local.url')}</label>
          <input
            id={urlId}
            type="url"
            class="mono"
            value={form.url}
            disabled={disabled}
            placeholder="http://127.0.0.1:20128"
            onInput={(e) => onChange({ ...form, url: e.currentTarget.value })}
            onBlur={() => void check(latest.current.form.url, latest.current.form.key, latest.current.form.kind)}
          />
          <span class="muted small">{t('sell.local.urlHint')}</span>
        </div>
        {!showKey && keyField}
        <div class="field">
          <label for={kindId}>{t('sell.local.kind')}</label>
          <select id={kindId} value={form.kind} disabled={disabled} onChange={(e) => onChange({ ...form, kind: e.currentTarget.value })}>
            {kinds.map((kind) => (
              <option key={kind} value={kind}>
                {kindName(kind) ?? t('sell.local.other')}
              </option>
            ))}
          </select>
        </div>
      </Disclosure>
      <CheckLine checking={checking} result={result} url={form.url} onRetry={() => void check(form.url, form.key, form.kind)} disabled={disabled} />
    </div>
  );
}

function CheckLine({ checking, result, url, onRetry, disabled }: { checking: boolean; result: LocalCheck | null; url: string; onRetry: () => void; disabled: boolean }) {
  const { t } = useLanguage();
  if (checking) return <BusyLine>{t('sell.local.checking')}</BusyLine>;
  if (!result) return null;
  if (result.ok) {
    return (
      <p class="check-line good" role="status">
        {t('sell.local.checkOk', { count: result.models.length })}
      </p>
    );
  }
  let text: string;
  if (result.error === 'connect') text = t('sell.local.checkNotRunning', { url: url.trim() });
  else if (result.error === 'timeout') text = t('sell.local.checkTimeout');
  else if (result.error !== null) text = t('sell.local.checkFailed', { message: result.error });
  else text = t('sell.local.checkStatus', { status: result.status });
  return (
    <div class="check-line bad" role="status">
      <span>{text}</span>
      <button type="button" class="button small" disabled={disabled} onClick={onRetry}>
        {t('common.retry')}
      </button>
    </div>
  );
}
