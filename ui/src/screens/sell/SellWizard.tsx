// The card that turns the model server on this computer into a selling source: the tool,
// the supplier account, the models, then sending the source for review.

import type { ComponentChildren } from 'preact';
import { useEffect, useId, useMemo, useState } from 'preact/hooks';
import { ChoicePicker } from '../../controls/ChoicePicker';
import { ConfirmDialog } from '../../controls/dialog';
import { CheckRow } from '../../controls/form';
import { Badge, BusyButton, BusyLine, Notice } from '../../controls/marks';
import { BackendEvents, CommandClient, errorText, isApiError, type Unlisten } from '../../lib/client';
import { useLanguage } from '../../lib/language';
import { readChoice, writeChoice } from '../../lib/prefs';
import { openWebPage, WebPages, type WebPageName } from '../../lib/web';
import { useSession, useSignedOutGuard } from '../../shell/context';
import { LocalToolStep, type LocalCheck } from './LocalToolStep';
import { formatSellMoney, readSellerStatus, readTunnel, utcOffsetMinutes, optionalText, type SellerStatus, type SupplierProgram, type ToolForm } from './model';
import {
  accountReady,
  activeStep,
  answeredSourceId,
  canSend,
  defaultOrigin,
  defaultSourceName,
  depositDue,
  matchModels,
  missingSteps,
  ORIGIN_KINDS,
  pickMatches,
  readSupplierModels,
  sourceBody,
  sourceName,
  type AccountStep,
  type OriginKind,
  type SupplierModel,
} from './wizardModel';

const DRAFT = 'sell.draft_source';
const ONLINE_WAIT_MS = 20_000;

const STEP_PAGES: Partial<Record<AccountStep, WebPageName>> = { email: 'account', mfa: 'security', payout: 'payout', deposit: 'topUp' };

export interface SellWizardProps {
  status: SellerStatus;
  program: SupplierProgram;
  form: ToolForm;
  onFormChange: (form: ToolForm) => void;
  reloadAccount: () => Promise<void>;
  onFinished: (sourceId: string) => void;
  onCancel?: () => void;
}

/** Resolves true once the tunnel is online, false at a rejection or after 20 s. */
async function waitOnline(): Promise<boolean> {
  let settle: (ok: boolean) => void = () => undefined;
  const outcome = new Promise<boolean>((resolve) => {
    settle = resolve;
  });
  let stop: Unlisten | null = null;
  try {
    stop = await BackendEvents.sellStatus((payload) => {
      const tunnel = readTunnel(payload);
      if (tunnel?.state === 'online') settle(true);
      else if (tunnel?.state === 'rejected') settle(false);
    });
  } catch {
    // no events: the status answer and the time limit still decide
  }
  const timer = setTimeout(() => settle(false), ONLINE_WAIT_MS);
  CommandClient.sellStatus()
    .then((answer) => {
      const status = readSellerStatus(answer);
      if (status.running && status.tunnel?.state === 'online') settle(true);
    })
    .catch(() => undefined);
  const ok = await outcome;
  clearTimeout(timer);
  stop?.().catch(() => undefined);
  return ok;
}

function Step({ n, title, active, done, children }: { n: number; title: string; active: boolean; done: boolean; children: ComponentChildren }) {
  return (
    <li class={`wizard-step${active ? ' active' : ''}${done ? ' done' : ''}${!active && !done ? ' dimmed' : ''}`} aria-current={active ? 'step' : undefined}>
      <div class="wizard-step-head">
        <span class="wizard-step-mark" aria-hidden="true">
          {done ? '✓' : n}
        </span>
        <h3>{title}</h3>
      </div>
      <div class="wizard-step-body">{children}</div>
    </li>
  );
}

export function SellWizard({ status, program, form, onFormChange, reloadAccount, onFinished, onCancel }: SellWizardProps) {
  const { t, language } = useLanguage();
  const { info } = useSession();
  const guard = useSignedOutGuard();
  const nameId = useId();
  const [check, setCheck] = useState<LocalCheck | null>(null);
  const [models, setModels] = useState<SupplierModel[] | null>(null);
  const [modelError, setModelError] = useState<string | null>(null);
  const [unticked, setUnticked] = useState<ReadonlySet<string>>(new Set());
  const [terms, setTerms] = useState(false);
  const [joining, setJoining] = useState(false);
  const [origin, setOrigin] = useState<OriginKind | null>(() => defaultOrigin(form.kind));
  const [typedName, setTypedName] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [progress, setProgress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  // A new kind suggests its origin while none is chosen.
  useEffect(() => {
    setOrigin((current) => current ?? defaultOrigin(form.kind));
  }, [form.kind]);

  useEffect(() => {
    if (!program.hasProfile) return;
    guard(() => CommandClient.supplierModels())
      .then((answer) => {
        setModels(readSupplierModels(answer));
        setModelError(null);
      })
      .catch((e) => setModelError(errorText(e)));
  }, [program.hasProfile]);

  const matches = useMemo(() => (check && models ? matchModels(models, check.models) : []), [check, models]);
  const picks = pickMatches(matches, unticked, program.maxModelsPerSource);
  const missing = missingSteps(program);
  const facts = {
    toolReady: check !== null,
    accountReady: accountReady(program),
    modelsReady: picks.length > 0,
    origin,
    tunnelEnabled: program.tunnelEnabled,
  };
  const active = activeStep(facts);
  const sendable = canSend(facts);
  const sending = progress !== null;
  const fallbackName = defaultSourceName(form.kind, info.device, t('sell.local.other'));
  const name = sourceName(typedName, fallbackName);
  const deposit = depositDue(program);
  const money = (amount: unknown) => formatSellMoney(amount, program.currency, language);
  const wallet = program.walletAvailable === null ? '—' : money(program.walletAvailable);
  const open = (page: WebPageName) => void openWebPage(WebPages[page], language).catch(() => undefined);

  const join = async () => {
    setJoining(true);
    setError(null);
    try {
      await guard(() => CommandClient.supplierJoin(null));
      await reloadAccount();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setJoining(false);
    }
  };

  const send = async () => {
    setConfirming(false);
    if (!sendable) return;
    setError(null);
    try {
      setProgress(t('sell.wizard.savingTool'));
      await CommandClient.sellSave(
        {
          local_url: form.url.trim(),
          local_kind: form.kind,
          max_concurrency: status.settings.max_concurrency,
          hours: status.settings.hours,
          utc_offset_minutes: utcOffsetMinutes(),
        },
        optionalText(form.key),
      );

      setProgress(t('sell.wizard.savingSource'));
      const body = sourceBody(name, origin as OriginKind, status.settings.max_concurrency, picks);
      const draft = readChoice(DRAFT) ?? '';
      let answer: unknown;
      if (draft !== '') {
        try {
          answer = await guard(() => CommandClient.supplierSourceUpdate(draft, body));
        } catch (e) {
          if (!(isApiError(e) && e.status === 404)) throw e;
          answer = await guard(() => CommandClient.supplierSourceCreate(body));
        }
      } else {
        answer = await guard(() => CommandClient.supplierSourceCreate(body));
      }
      const id = answeredSourceId(answer);
      if (id === null) throw new Error(t('sell.wizard.noSource'));
      writeChoice(DRAFT, id);

      setProgress(t('sell.wizard.connecting'));
      await guard(() => CommandClient.sellStart(id, name));
      if (!(await waitOnline())) throw new Error(t('sell.wizard.notOnline'));

      setProgress(t('sell.wizard.submitting'));
      try {
        await guard(() => CommandClient.supplierSourceAction(id, 'submit'));
      } catch (e) {
        if (isApiError(e) && e.code === 'SUPPLIER_NOT_READY') await reloadAccount().catch(() => undefined);
        throw e;
      }
      writeChoice(DRAFT, '');
      onFinished(id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setProgress(null);
    }
  };

  const originOptions = ORIGIN_KINDS.map((kind) => ({ value: kind, label: t(`sell.origin.${kind}`) }));

  return (
    <section class="card wizard" aria-labelledby={`${nameId}-title`}>
      <div class="card-head">
        <h2 id={`${nameId}-title`}>{t('sell.wizard.title')}</h2>
        {onCancel && (
          <button type="button" class="button small" disabled={sending} onClick={onCancel}>
            {t('common.cancel')}
          </button>
        )}
      </div>
      <p class="muted">{t('sell.wizard.hint')}</p>
      {!program.tunnelEnabled && <Notice tone="warning">{t('sell.tunnelOff')}</Notice>}
      <ol class="wizard-steps">
        <Step n={1} title={t('sell.wizard.tool')} active={active === 1} done={facts.toolReady}>
          <LocalToolStep status={status} form={form} onChange={onFormChange} onCheck={setCheck} disabled={sending} />
        </Step>

        <Step n={2} title={t('sell.wizard.account')} active={active === 2} done={facts.accountReady}>
          {!program.programEnabled && !program.hasProfile ? (
            <Notice tone="warning">{t('sell.notOpen')}</Notice>
          ) : program.hasProfile && missing.length > 0 ? (
            <>
              <ul class="account-steps">
                {missing.map((step) => {
                  const page = STEP_PAGES[step];
                  return (
                    <li key={step} class="row" data-step={step}>
                      <span>{t(`sell.steps.${step}`, step === 'deposit' ? { amount: money(program.depositAmount), wallet } : undefined)}</span>
                      {page && (
                        <button type="button" class="button small" onClick={() => open(page)}>
                          {t('sell.wizard.openStep')}
                        </button>
                      )}
                    </li>
                  );
                })}
              </ul>
              <button type="button" class="button" onClick={() => void reloadAccount().catch(() => undefined)}>
                {t('sell.wizard.recheck')}
              </button>
            </>
          ) : program.hasProfile ? (
            <p class="good-text">{t('sell.wizard.accountOk')}</p>
          ) : (
            <>
              <CheckRow label={t('sell.wizard.terms')} checked={terms} onChange={setTerms} />
              <button type="button" class="link" onClick={() => open('supplier')}>
                {t('sell.wizard.readTerms')}
              </button>
              <BusyButton class="button primary" busy={joining} disabled={!terms} onClick={() => void join()}>
                {t('sell.wizard.join')}
              </BusyButton>
            </>
          )}
        </Step>

        <Step n={3} title={t('sell.wizard.models')} active={active === 3} done={facts.modelsReady && facts.accountReady}>
          {!program.hasProfile ? (
            <p class="muted">{t('sell.wizard.modelsAfterJoin')}</p>
          ) : modelError !== null ? (
            <Notice tone="error">{modelError}</Notice>
          ) : check === null ? (
            <p class="muted">{t('sell.wizard.modelsAfterTool')}</p>
          ) : models === null ? (
            <BusyLine>{t('common.loading')}</BusyLine>
          ) : matches.length === 0 ? (
            <Notice tone="warning">{t('sell.wizard.noMatch', { count: models.length })}</Notice>
          ) : (
            <>
              <div class="model-picks">
                {matches.map(({ model, localId }) => (
                  <CheckRow
                    key={model.tableModelId}
                    checked={!unticked.has(model.tableModelId)}
                    disabled={sending}
                    onChange={(on) => {
                      const next = new Set(unticked);
                      if (on) next.delete(model.tableModelId);
                      else next.add(model.tableModelId);
                      setUnticked(next);
                    }}
                    label={
                      <>
                        {model.name}
                        {localId !== model.publicModelId && <span class="mono muted"> ← {localId}</span>} <Badge>{t('sell.wizard.listPrice')}</Badge>
                      </>
                    }
                    description={
                      model.priceKind === 'request'
                        ? t('sell.wizard.perRequest', { amount: formatSellMoney(model.listed.perRequest ?? 0, model.currency, language) })
                        : t('sell.wizard.perMillion', {
                            input: formatSellMoney(model.listed.input ?? 0, model.currency, language),
                            output: formatSellMoney(model.listed.output ?? 0, model.currency, language),
                          })
                    }
                  />
                ))}
              </div>
              {models.length > matches.length && <p class="muted small">{t('sell.wizard.moreOnWeb', { count: models.length - matches.length })}</p>}
            </>
          )}
          {program.hasProfile && (
            <>
              <div class="field">
                <span class="field-label">{t('sell.wizard.origin')}</span>
                <ChoicePicker
                  value={origin}
                  options={originOptions}
                  onChange={(value) => setOrigin(value as OriginKind)}
                  title={t('sell.wizard.origin')}
                  label={t('sell.wizard.origin')}
                  disabled={sending}
                />
                <span class="muted small">{t('sell.wizard.originHint')}</span>
              </div>
              <div class="field">
                <label for={nameId}>{t('sell.wizard.name')}</label>
                <input id={nameId} type="text" maxLength={100} value={typedName} placeholder={fallbackName} disabled={sending} onInput={(e) => setTypedName(e.currentTarget.value)} />
              </div>
            </>
          )}
        </Step>

        <Step n={4} title={t('sell.wizard.send')} active={active === 4} done={false}>
          <p class="muted">{t('sell.wizard.sendHint')}</p>
          {deposit && <p>{t('sell.wizard.deposit', { amount: money(program.depositAmount) })}</p>}
          <BusyButton class="button primary" busy={sending} disabled={!sendable} onClick={() => setConfirming(true)}>
            {progress ?? t('sell.wizard.submit')}
          </BusyButton>
          {active === 4 && !sendable && origin === null && <p class="muted small">{t('sell.wizard.pickOrigin')}</p>}
        </Step>
      </ol>
      {error !== null && <Notice tone="error">{error}</Notice>}
      <ConfirmDialog
        open={confirming}
        onClose={() => setConfirming(false)}
        title={t('sell.wizard.confirmTitle')}
        confirmLabel={t('sell.wizard.submit')}
        onConfirm={() => void send()}
      >
        <p>{t('sell.wizard.confirmBody', { count: picks.length, name })}</p>
        {deposit && <p>{t('sell.wizard.confirmDeposit', { amount: money(program.depositAmount), wallet })}</p>}
        <p class="muted">{t('sell.privacy.prompts')}</p>
      </ConfirmDialog>
    </section>
  );
}
