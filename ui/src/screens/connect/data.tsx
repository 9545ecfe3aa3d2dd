// What the Connect screen shares with its panels (keys, tools, catalog), and the pieces
// every panel uses to choose a key and its models.

import { createContext } from 'preact';
import { useContext, useEffect, useMemo, useState } from 'preact/hooks';
import { ChoicePicker, type ChoiceOption } from '../../controls/ChoicePicker';
import { BusyButton, BusyLine, Notice } from '../../controls/marks';
import { ChangeRow } from '../../controls/form';
import { CommandClient, errorText } from '../../lib/client';
import { useLanguage } from '../../lib/language';
import { modelOptions } from '../../lib/logos';
import { useSession, useSignedOutGuard } from '../../shell/context';
import { EMPTY_CATALOG, type ConnectCatalog } from './catalog';
import {
  chooseKey,
  configuredModel,
  modelSlots,
  prefixTail,
  readKeyModels,
  rememberKey,
  rememberModel,
  slotLabel,
  slotsOf,
  type KeyModel,
  type KeyRecord,
  type ToolStatus,
} from './model';

export interface ConnectData {
  keys: KeyRecord[];
  keysLoaded: boolean;
  reloadKeys: () => void;
  addKey: (key: KeyRecord) => void;
  tools: ToolStatus[];
  /** True once the first scan has answered or failed. */
  toolsLoaded: boolean;
  rescan: () => void;
  catalog: ConnectCatalog;
}

export const ConnectContext = createContext<ConnectData>({
  keys: [],
  keysLoaded: false,
  reloadKeys: () => undefined,
  addKey: () => undefined,
  tools: [],
  toolsLoaded: false,
  rescan: () => undefined,
  catalog: EMPTY_CATALOG,
});

export function useConnectData(): ConnectData {
  return useContext(ConnectContext);
}

export function useToolStatus(tool: string): ToolStatus | undefined {
  return useConnectData().tools.find((t) => t.id === tool);
}

/** The key a panel uses for a tool, and the routine that picks another one. */
export function useToolKey(tool: string, configuredPrefix: string | null): [string | null, (id: string) => void] {
  const { keys } = useConnectData();
  const [picked, setPicked] = useState<string | null>(null);
  const keyId = chooseKey(tool, keys, picked, configuredPrefix);
  const choose = (id: string) => {
    setPicked(id);
    rememberKey(tool, id);
  };
  return [keyId, choose];
}

// A key's model list, loaded once for the life of the page.
const modelCache = new Map<string, KeyModel[]>();

export interface KeyModels {
  models: KeyModel[];
  loading: boolean;
  error: string | null;
}

export function useKeyModels(keyId: string | null): KeyModels {
  const guard = useSignedOutGuard();
  const cached = keyId ? modelCache.get(keyId) : undefined;
  const [state, setState] = useState<{ key: string | null; loading: boolean; error: string | null }>({ key: null, loading: false, error: null });
  useEffect(() => {
    if (!keyId || modelCache.has(keyId)) return undefined;
    let current = true;
    setState({ key: keyId, loading: true, error: null });
    guard(() => CommandClient.keyModels(keyId)).then(
      (answer) => {
        modelCache.set(keyId, readKeyModels(answer));
        if (current) setState({ key: keyId, loading: false, error: null });
      },
      (error) => {
        if (current) setState({ key: keyId, loading: false, error: errorText(error) });
      },
    );
    return () => {
      current = false;
    };
  }, [keyId]);
  if (!keyId) return { models: [], loading: false, error: null };
  if (cached) return { models: cached, loading: false, error: null };
  const mine = state.key === keyId;
  return { models: [], loading: mine ? state.loading : true, error: mine ? state.error : null };
}

/** The models of a key, read for a run outside any view (quick setup): cached like the views' reads. */
export async function loadKeyModels(keyId: string): Promise<KeyModel[]> {
  const cached = modelCache.get(keyId);
  if (cached) return cached;
  const models = readKeyModels(await CommandClient.keyModels(keyId));
  modelCache.set(keyId, models);
  return models;
}

/** Each slot's model for a tool, and the routine that picks one. */
export function useSlots(tool: string, models: readonly KeyModel[], configured: readonly [string, string][]) {
  const [picks, setPicks] = useState<Record<string, string>>({});
  const ids = useMemo(() => models.map((m) => m.id), [models]);
  const values = modelSlots(tool, ids, configured, picks);
  const setSlot = (slot: string, id: string) => {
    setPicks((p) => ({ ...p, [slot]: id }));
    rememberModel(tool, slot, id);
  };
  const setAll = (chosen: Readonly<Record<string, string>>) => {
    setPicks((p) => ({ ...p, ...chosen }));
    Object.entries(chosen).forEach(([slot, id]) => rememberModel(tool, slot, id));
  };
  return { values, setSlot, setAll };
}

export function keyLine(key: KeyRecord): string {
  return `${key.name} · ${prefixTail(key.keyPrefix)}`;
}

/** A key answered by key_create, as the screen keeps it. */
export function createdKey(answer: unknown, fallbackName: string): KeyRecord | null {
  const raw = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  if (typeof raw.id !== 'string' || raw.id === '') return null;
  return {
    id: raw.id,
    name: typeof raw.name === 'string' ? raw.name : fallbackName,
    keyPrefix: typeof raw.key_prefix === 'string' ? raw.key_prefix : '',
    status: 'active',
  };
}

export interface KeyPickerProps {
  keyId: string | null;
  onChoose: (id: string) => void;
  /** The prefix of the key the tool uses now. */
  inUsePrefix?: string | null;
  /** The tool a new key is made for (the setup panel), else none. */
  createFor?: string | null;
  hideLabel?: boolean;
}

export function KeyPicker({ keyId, onChoose, inUsePrefix = null, createFor = null, hideLabel = false }: KeyPickerProps) {
  const { t } = useLanguage();
  const { keys, keysLoaded, addKey } = useConnectData();
  const { info } = useSession();
  const guard = useSignedOutGuard();
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const options: ChoiceOption[] = keys.map((key) => ({
    value: key.id,
    label: key.name,
    detail: prefixTail(key.keyPrefix),
    monoDetail: true,
    keywords: key.keyPrefix,
    badge: inUsePrefix && key.keyPrefix === inUsePrefix ? t('picker.inUse') : undefined,
  }));

  const create = () => {
    const name = t('connect.newKeyName', { device: info.device ?? '' });
    setCreating(true);
    setError(null);
    guard(() => CommandClient.keyCreate(name, createFor))
      .then((answer) => {
        const key = createdKey(answer, name);
        if (!key) throw new Error(t('quick.keyFailed'));
        addKey(key);
        onChoose(key.id);
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setCreating(false));
  };

  return (
    <div class="field key-picker">
      {!hideLabel && <span class="field-label">{t('connect.key')}</span>}
      {keys.length > 0 ? (
        <ChoicePicker
          value={keyId}
          options={options}
          onChange={onChoose}
          label={t('connect.key')}
          title={t('picker.chooseKey')}
          searchHint={t('picker.searchKeys')}
        />
      ) : keysLoaded ? (
        <p class="muted">{t('connect.noKeys')}</p>
      ) : (
        <BusyLine>{t('common.loading')}</BusyLine>
      )}
      <div>
        <BusyButton class="button small" busy={creating} onClick={create}>
          {creating ? t('connect.creatingKey') : t('connect.newKey')}
        </BusyButton>
      </div>
      {error !== null && <Notice tone="error">{error}</Notice>}
    </div>
  );
}

/** The compact form: the chosen key in one row, with Change opening the picker. */
export function KeyRow(props: KeyPickerProps) {
  const { t } = useLanguage();
  const { keys } = useConnectData();
  const [open, setOpen] = useState(false);
  const key = keys.find((k) => k.id === props.keyId);
  if (!key) return <KeyPicker {...props} />;
  return (
    <ChangeRow label={t('connect.key')} value={keyLine(key)} editing={open} onEditingChange={setOpen}>
      <KeyPicker
        {...props}
        hideLabel
        onChoose={(id) => {
          props.onChoose(id);
          setOpen(false);
        }}
      />
    </ChangeRow>
  );
}

/** One picker per slot of the tool, two columns from 560 px. */
export function SlotPickers({
  tool,
  values,
  models,
  status,
  onChange,
}: {
  tool: string;
  values: Readonly<Record<string, string | null>>;
  models: readonly KeyModel[];
  status: ToolStatus | undefined;
  onChange: (slot: string, id: string) => void;
}) {
  return (
    <div class="slot-grid">
      {slotsOf(tool).map((slot) => (
        <ModelSlotPicker
          key={slot}
          tool={tool}
          slot={slot}
          value={values[slot] ?? null}
          models={models}
          inUse={configuredModel(status, slot)}
          onChange={(id) => onChange(slot, id)}
        />
      ))}
    </div>
  );
}

export function ModelSlotPicker({
  tool,
  slot,
  value,
  models,
  inUse,
  onChange,
}: {
  tool: string;
  slot: string;
  value: string | null;
  models: readonly KeyModel[];
  inUse?: string;
  onChange: (id: string) => void;
}) {
  const { t, language } = useLanguage();
  const label = slotLabel(slot, t);
  const options = useMemo(
    () => modelOptions(models, t('picker.other'), language).map((o) => (inUse && o.value === inUse ? { ...o, badge: t('picker.inUse') } : o)),
    [models, inUse, language],
  );
  return (
    <div class="field">
      <span class="field-label">{label}</span>
      <ChoicePicker
        value={value}
        options={options}
        onChange={onChange}
        label={label}
        title={t('picker.chooseModel')}
        description={tool === 'claude-code' ? t('picker.forSlot', { slot: label }) : undefined}
        searchHint={t('picker.searchModels')}
      />
    </div>
  );
}
