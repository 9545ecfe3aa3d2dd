// The relay panel's Models tab: the key, the service models added to Antigravity's list,
// which Antigravity models a service model answers, and the model used when Google's quota
// runs out. It edits the panel's pending settings only; the panel saves them.

import { useId, useState } from 'preact/hooks';
import { ChoiceDialog, ChoicePicker } from '../../controls/ChoicePicker';
import { ModalDialog } from '../../controls/dialog';
import { SwitchRow } from '../../controls/form';
import { BusyLine, Notice } from '../../controls/marks';
import { InfoTip } from '../../controls/reveal';
import { formatDayTime } from '../../lib/format';
import { useLanguage } from '../../lib/language';
import { modelOptions } from '../../lib/logos';
import type { ChoiceOption } from '../../lib/picker';
import { KeyRow, type KeyModels } from '../connect/data';
import { chatModels, fallbackOnTurnOn, LISTED_LIMIT, sameNameMapping, validCustomId, type AntigravityStatus, type KeyOption, type Pending } from './model';

const CHIPS = 6;
const CUSTOM = '\u0000custom';

export interface ModelSettingsProps {
  status: AntigravityStatus;
  pending: Pending;
  onChange: (pending: Pending) => void;
  keysError: string | null;
  keyModels: KeyModels;
  effective: KeyOption | null;
}

type AddStep = 'source' | 'custom' | 'target' | null;

export function ModelSettings({ status, pending, onChange, keysError, keyModels, effective }: ModelSettingsProps) {
  const { t, language } = useLanguage();
  const customId = useId();
  const [picking, setPicking] = useState(false);
  const [addStep, setAddStep] = useState<AddStep>(null);
  const [adding, setAdding] = useState('');
  const [typed, setTyped] = useState('');

  const { models, loading } = keyModels;
  const offered = new Set(models.map((m) => m.id));
  const chat = chatModels(models);
  const listKnown = !loading && models.length > 0;
  const nameOf = (id: string) => models.find((m) => m.id === id)?.name || status.listed.find((l) => l.model === id)?.name || id;
  const agName = (id: string) => status.antigravity_models.find((m) => m.id === id)?.name ?? null;
  const other = t('picker.other');
  const set = (change: Partial<Pending>) => onChange({ ...pending, ...change });

  // Listed models
  const gone = listKnown ? pending.listed.filter((id) => !offered.has(id)) : [];
  const listedOptions: ChoiceOption[] = [
    ...gone.map((id) => ({ value: id, label: nameOf(id), detail: t('antigravity.listed.goneShort'), tone: 'warn' as const })),
    ...modelOptions(chat, other, language),
  ];
  const listing = status.relay?.listing ?? null;

  // Mapping
  const entries = Object.entries(pending.models);
  const keyOptions = modelOptions(models, other, language);
  const targetOptions = (current: string) => (offered.has(current) ? keyOptions : [...keyOptions, { value: current, label: current, tone: 'warn' as const }]);
  const autoMapped = sameNameMapping(status, pending.models, offered);
  const guessed = !status.antigravity_models.some((m) => m.seen);
  const sourceOptions: ChoiceOption[] = [
    ...status.antigravity_models
      .filter((m) => !Object.prototype.hasOwnProperty.call(pending.models, m.id))
      .map((m) => ({ value: m.id, label: m.name ?? m.id, sublabel: m.name ? m.id : undefined })),
    { value: CUSTOM, label: t('antigravity.map.customOption') },
  ];
  const closeAdd = () => {
    setAddStep(null);
    setAdding('');
    setTyped('');
  };
  const customOk = validCustomId(typed, pending.models);
  const toTarget = () => {
    if (!customOk) return;
    setAdding(typed.trim());
    setAddStep('target');
  };

  // Fallback
  const fallbackOptions = pending.fallback !== null && !chat.some((m) => m.id === pending.fallback)
    ? [...modelOptions(chat, other, language), { value: pending.fallback, label: pending.fallback, tone: 'warn' as const }]
    : modelOptions(chat, other, language);
  const noKeyOrLoading = effective === null || loading;

  return (
    <div class="model-settings">
      <KeyRow keyId={effective?.id ?? null} onChoose={(id) => set({ keyId: id })} />
      {keysError !== null && <Notice tone="error">{keysError}</Notice>}
      {keyModels.error !== null && <Notice tone="error">{keyModels.error}</Notice>}
      {loading && <BusyLine>{t('connect.loadingModels')}</BusyLine>}

      <section class="settings-block listed">
        <SwitchRow
          label={t('antigravity.listed.toggle')}
          description={t('antigravity.listed.hint')}
          checked={pending.listTolvara}
          onChange={(on) => set({ listTolvara: on })}
        />
        {pending.listTolvara && (
          <>
            {pending.listed.length > 0 && (
              <ul class="chips">
                {pending.listed.slice(0, CHIPS).map((id) => (
                  <li key={id} class={`chip${listKnown && !offered.has(id) ? ' warn' : ''}`}>
                    <span>{nameOf(id)}</span>
                    <button
                      type="button"
                      class="chip-remove"
                      aria-label={t('antigravity.listed.remove', { model: nameOf(id) })}
                      onClick={() => set({ listed: pending.listed.filter((x) => x !== id) })}
                    >
                      ×
                    </button>
                  </li>
                ))}
                {pending.listed.length > CHIPS && (
                  <li>
                    <button type="button" class="link" onClick={() => setPicking(true)}>
                      {t('antigravity.listed.more', { count: pending.listed.length - CHIPS })}
                    </button>
                  </li>
                )}
              </ul>
            )}
            <button type="button" class="button small" disabled={noKeyOrLoading} onClick={() => setPicking(true)}>
              {pending.listed.length > 0 ? t('antigravity.listed.edit') : t('antigravity.listed.choose')}
            </button>
          </>
        )}
        {status.list_tolvara && listing !== null && listing.error === null && (
          <p class="muted small">
            {t('antigravity.listed.lastAdded', { time: formatDayTime(listing.at === null ? null : listing.at * 1000, language), count: listing.added })}{' '}
            <InfoTip label={t('common.whatIsThis')}>
              {t('antigravity.listed.when')}
              {listing.skipped.length > 0 && ` ${t('antigravity.listed.skipped', { models: listing.skipped.join(', ') })}`}
            </InfoTip>
          </p>
        )}
        <ChoiceDialog
          open={picking}
          onClose={() => setPicking(false)}
          options={listedOptions}
          title={t('antigravity.listed.pickTitle')}
          description={t('antigravity.listed.pickHint')}
          searchHint={t('picker.searchModels')}
          multiple={{ picked: pending.listed, onChange: (listed) => set({ listed: listed.slice(0, LISTED_LIMIT) }), max: LISTED_LIMIT }}
        />
      </section>

      <section class="settings-block mapping">
        <div class="card-head">
          <h3>
            {t('antigravity.map.title')}
            {entries.length > 0 && ` (${entries.length})`}{' '}
            <InfoTip label={t('common.whatIsThis')}>
              {t('antigravity.mapHint')}
              {guessed && ` ${t('antigravity.guessed')}`}
            </InfoTip>
          </h3>
          <button type="button" class="button small" disabled={effective === null || models.length === 0} onClick={() => setAddStep('source')}>
            {t('antigravity.map.add')}
          </button>
        </div>
        {entries.length === 0 ? (
          <p class="muted">{t('antigravity.map.empty')}</p>
        ) : (
          <ul class="map-rows">
            {entries.map(([source, target]) => {
              const name = agName(source);
              return (
                <li key={source} class="map-row" data-model={source}>
                  <span class="map-source">
                    <span>{name ?? source}</span>
                    {name && <span class="muted mono small">{source}</span>}
                  </span>
                  <ChoicePicker
                    value={target}
                    options={targetOptions(target)}
                    label={t('antigravity.map.targetFor', { model: name ?? source })}
                    title={t('antigravity.map.targetTitle')}
                    description={name ?? source}
                    searchHint={t('picker.searchModels')}
                    onChange={(value) => set({ models: { ...pending.models, [source]: value } })}
                  />
                  <button
                    type="button"
                    class="icon-button"
                    aria-label={t('antigravity.map.remove', { model: name ?? source })}
                    onClick={() => {
                      const next = { ...pending.models };
                      delete next[source];
                      set({ models: next });
                    }}
                  >
                    ×
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {autoMapped && (
          <button type="button" class="button small" onClick={() => set({ models: autoMapped })}>
            {t('antigravity.autoMap')}
          </button>
        )}
        <ChoiceDialog
          open={addStep === 'source'}
          onClose={closeAdd}
          options={sourceOptions}
          title={t('antigravity.map.sourceTitle')}
          searchHint={t('picker.searchModels')}
          onChoose={(value) => {
            if (value === CUSTOM) {
              setAddStep('custom');
            } else {
              setAdding(value);
              setAddStep('target');
            }
          }}
        />
        <ModalDialog
          open={addStep === 'custom'}
          onClose={closeAdd}
          title={t('antigravity.map.customTitle')}
          description={t('antigravity.map.customHint')}
          footer={
            <>
              <button type="button" class="button" onClick={closeAdd}>
                {t('common.cancel')}
              </button>
              <button type="button" class="button primary" disabled={!customOk} onClick={toTarget}>
                {t('antigravity.map.next')}
              </button>
            </>
          }
        >
          <input
            id={customId}
            type="text"
            class="mono"
            data-autofocus
            aria-label={t('antigravity.map.customTitle')}
            placeholder="gemini-3.1-pro-high"
            value={typed}
            onInput={(e) => setTyped(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                toTarget();
              }
            }}
          />
        </ModalDialog>
        <ChoiceDialog
          open={addStep === 'target'}
          onClose={closeAdd}
          options={keyOptions}
          title={t('antigravity.map.targetTitle')}
          description={agName(adding) ?? adding}
          searchHint={t('picker.searchModels')}
          value={offered.has(adding) ? adding : null}
          onChoose={(value) => {
            set({ models: { ...pending.models, [adding]: value } });
            closeAdd();
          }}
        />
      </section>

      <section class="settings-block fallback">
        <SwitchRow
          label={t('antigravity.fallback.toggle')}
          description={t('antigravity.fallback.hint')}
          checked={pending.fallback !== null}
          onChange={(on) => set({ fallback: on ? (effective ? fallbackOnTurnOn(pending.fallback, models) : null) : null })}
        />
        {pending.fallback !== null && (
          <div class="field">
            <span class="field-label">{t('antigravity.fallback.model')}</span>
            <ChoicePicker
              value={pending.fallback}
              options={fallbackOptions}
              label={t('antigravity.fallback.model')}
              title={t('antigravity.fallback.model')}
              description={t('antigravity.fallback.modelHint')}
              searchHint={t('picker.searchModels')}
              onChange={(value) => set({ fallback: value })}
            />
            <span class="muted small">{t('antigravity.fallback.modelHint')}</span>
          </div>
        )}
        {pending.fallback !== null && (status.relay?.out_of_quota.length ?? 0) > 0 && (
          <p class="warning-text small">{t('antigravity.fallback.outNow', { models: status.relay?.out_of_quota.join(', ') ?? '' })}</p>
        )}
      </section>
    </div>
  );
}
