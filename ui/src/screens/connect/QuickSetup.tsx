// The quick setup: a banner naming the installed tools not yet on the service, and a dialog
// that sets them all up in one go, one run after the other.

import { useEffect, useState } from 'preact/hooks';
import { ChoicePicker } from '../../controls/ChoicePicker';
import { ModalDialog } from '../../controls/dialog';
import { Segmented } from '../../controls/form';
import { BusyButton, Notice, Spinner } from '../../controls/marks';
import { ToolLogo } from '../../controls/ToolLogo';
import { CommandClient, errorText } from '../../lib/client';
import { clientLabel } from '../../lib/clients';
import { useLanguage } from '../../lib/language';
import { followRun, runSucceeded } from '../../lib/setupRun';
import { useSession, useSignedOutGuard, type Guard } from '../../shell/context';
import { createdKey, loadKeyModels, useConnectData } from './data';
import { defaultModels, list, obj, prefixTail, type KeyRecord } from './model';
import { scriptUrl, type RunRequest } from './runs';
import { allDismissed, dismissCandidates, dismissedFor, keyLimitExceeded, quickCandidates } from './setup';

/** A run's end waits at most this long. */
export const RUN_WAIT_MS = 960_000;

/** Starts a setup run and waits for its end: true when it ended well within the limit. */
export async function runAndWait(guard: Guard, request: RunRequest): Promise<boolean> {
  return runSucceeded(await followRun(() => guard(() => CommandClient.setupRun(request)), () => undefined, RUN_WAIT_MS));
}

type Result = 'waiting' | 'running' | 'ok' | 'failed';
const NEW_KEY = '\u0000new';

export function QuickSetupBanner() {
  const { t } = useLanguage();
  const { tools, keysLoaded } = useConnectData();
  // The tools the dialog was opened for: a run's rescan must not take its rows away.
  const [openFor, setOpenFor] = useState<string[] | null>(null);
  const open = openFor !== null;
  const [, setVersion] = useState(0);
  const candidates = quickCandidates(tools);
  const ids = candidates.map((c) => c.id);
  const dismissed = allDismissed(ids, dismissedFor(ids));

  const banner = keysLoaded && candidates.length > 0 && !dismissed;
  if (!banner && !open) return null;
  const names = candidates.map((c) => clientLabel(c.id)).join(', ');
  return (
    <>
      {banner && (
        <div class="card quick-banner" title={t('quick.found', { count: candidates.length, names })}>
          <span class="grow">{`${t('quick.banner', { count: candidates.length })} · ${names}`}</span>
          <button type="button" class="button small primary" onClick={() => setOpenFor(ids)}>
            {t('quick.open')}
          </button>
          <button
            type="button"
            class="icon-button"
            aria-label={t('quick.later')}
            onClick={() => {
              dismissCandidates(ids);
              setVersion((v) => v + 1);
            }}
          >
            ×
          </button>
        </div>
      )}
      <QuickSetupDialog open={open} onClose={() => setOpenFor(null)} candidates={openFor ?? ids} onDismissed={() => setVersion((v) => v + 1)} />
    </>
  );
}

// The dialog's state outlives its closing until the screen is rebuilt.
interface DialogState {
  ticked: string[] | null;
  mode: 'one' | 'each';
  key: string | null;
  results: Record<string, Result>;
  ran: boolean;
}

function QuickSetupDialog({ open, onClose, candidates, onDismissed }: { open: boolean; onClose: () => void; candidates: string[]; onDismissed: () => void }) {
  const { t, language } = useLanguage();
  const { info } = useSession();
  const guard = useSignedOutGuard();
  const { keys, addKey, rescan } = useConnectData();
  const [state, setState] = useState<DialogState>({ ticked: null, mode: 'one', key: null, results: {}, ran: false });
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ticked = (state.ticked ?? candidates).filter((id) => candidates.includes(id));
  const device = info.device ?? '';
  const chosenKey = state.key === NEW_KEY || keys.some((k) => k.id === state.key) ? state.key : (keys[0]?.id ?? NEW_KEY);
  const patch = (p: Partial<DialogState>) => setState((s) => ({ ...s, ...p }));
  const mark = (id: string, result: Result) => setState((s) => ({ ...s, results: { ...s.results, [id]: result } }));

  const makeKey = async (name: string, tool: string | null): Promise<KeyRecord> => {
    const key = createdKey(await guard(() => CommandClient.keyCreate(name, tool)), name);
    if (!key) throw new Error(t('quick.keyFailed'));
    addKey(key);
    return key;
  };

  const start = async () => {
    const tools = [...ticked];
    setState((s) => ({ ...s, results: Object.fromEntries(tools.map((id) => [id, 'waiting'])), ran: false }));
    setError(null);
    setRunning(true);
    let failed = false;
    try {
      const toCreate = state.mode === 'each' ? tools.length : chosenKey === NEW_KEY ? 1 : 0;
      if (toCreate > 0) {
        const limits = await guard(() => CommandClient.keysLimits()).catch(() => null);
        const max = obj(limits).max_keys;
        const inUse = list(await guard(() => CommandClient.keysList())).filter((k) => obj(k).status !== 'revoked').length;
        const maxKeys = typeof max === 'number' && max > 0 ? max : null;
        if (keyLimitExceeded(maxKeys, inUse, toCreate)) {
          setError(t('quick.tooManyKeys', { max: maxKeys, needed: toCreate }));
          setState((s) => ({ ...s, results: {} }));
          return;
        }
      }
      let shared: string | null = state.mode === 'one' && chosenKey !== NEW_KEY ? chosenKey : null;
      if (state.mode === 'one' && chosenKey === NEW_KEY) {
        shared = (await makeKey(t('connect.newKeyName', { device }), null)).id;
      }
      for (const tool of tools) {
        mark(tool, 'running');
        try {
          const keyId = shared ?? (await makeKey(`${device} · ${clientLabel(tool)}`, tool)).id;
          const models = await guard(() => loadKeyModels(keyId));
          const chosen = defaultModels(
            tool,
            models.map((m) => m.id),
          );
          const url = models.length > 0 ? scriptUrl(info.api_url, tool, info.os, 'apply', language, chosen) : null;
          if (!url) throw new Error(t('connect.noModels'));
          const ok = await runAndWait(guard, { url, key_id: keyId, assume_yes: false });
          mark(tool, ok ? 'ok' : 'failed');
          failed ||= !ok;
        } catch (e) {
          failed = true;
          mark(tool, 'failed');
          setError(errorText(e));
        }
      }
      if (!failed) {
        dismissCandidates(candidates);
        onDismissed();
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      patch({ ran: true });
      setRunning(false);
      rescan();
    }
  };

  // Reopened after a run in which some tools failed: those tools can be set up again.
  useEffect(() => {
    if (!open || running) return;
    setState((s) =>
      s.ran && Object.values(s.results).includes('failed') ? { ...s, ran: false, ticked: candidates.filter((id) => s.results[id] !== 'ok') } : s,
    );
  }, [open]);

  const keyOptions = [
    { value: NEW_KEY, label: t('quick.newKey', { device }) },
    ...keys.map((k) => ({ value: k.id, label: k.name, detail: prefixTail(k.keyPrefix), monoDetail: true })),
  ];
  const after = state.ran && !running;

  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title={t('quick.title')}
      description={t('quick.description')}
      dismissable={!running}
      footer={
        after ? (
          <button type="button" class="button primary" onClick={onClose}>
            {t('common.close')}
          </button>
        ) : (
          <>
            <button type="button" class="button" disabled={running} onClick={onClose}>
              {t('common.cancel')}
            </button>
            <BusyButton class="button primary" busy={running} disabled={ticked.length === 0} onClick={() => void start()}>
              {t('quick.apply', { count: ticked.length })}
            </BusyButton>
          </>
        )
      }
    >
      <div class="stack">
        <ul class="quick-tools">
          {candidates.map((id) => {
            const result = state.results[id];
            return (
              <li key={id}>
                <label class="row check-row" data-tool={id}>
                  <input
                    type="checkbox"
                    checked={ticked.includes(id)}
                    disabled={running || after}
                    onChange={(e) => {
                      const on = e.currentTarget.checked;
                      patch({ ticked: on ? [...ticked, id] : ticked.filter((x) => x !== id) });
                    }}
                  />
                  <ToolLogo id={id} small />
                  <span class="grow">{clientLabel(id)}</span>
                  <span class={`quick-result ${result ?? ''}`} data-result={result ?? ''}>
                    {result === 'ok' ? '✓' : result === 'failed' ? '✕' : result === 'running' ? <Spinner /> : result === 'waiting' ? '○' : ''}
                  </span>
                </label>
              </li>
            );
          })}
        </ul>
        <Segmented
          label={t('quick.keys')}
          choices={[
            { value: 'one', label: t('quick.oneKey') },
            { value: 'each', label: t('quick.eachKey') },
          ]}
          value={state.mode}
          onChange={(mode) => patch({ mode })}
        />
        {state.mode === 'one' ? (
          <ChoicePicker
            value={chosenKey}
            options={keyOptions}
            onChange={(key) => patch({ key })}
            label={t('connect.key')}
            title={t('picker.chooseKey')}
            searchHint={t('picker.searchKeys')}
          />
        ) : (
          <p class="muted small">{t('quick.eachKeyHint', { device })}</p>
        )}
        <p class="muted small">{t('quick.modelsHint')}</p>
        {error !== null && <Notice tone="error">{error}</Notice>}
      </div>
    </ModalDialog>
  );
}
