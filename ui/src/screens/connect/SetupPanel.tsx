// The Setup tab of a tool that the service's scripts configure: key and models, the scope,
// Apply and Restore, the run, the health card, the profiles and the settings by hand.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ConfirmDialog } from '../../controls/dialog';
import { Segmented } from '../../controls/form';
import { BusyButton, BusyLine, Notice } from '../../controls/marks';
import { MenuButton } from '../../controls/menu';
import { Disclosure } from '../../controls/reveal';
import { CommandClient, errorText } from '../../lib/client';
import { clientLabel } from '../../lib/clients';
import { useLanguage } from '../../lib/language';
import { readChoice, writeChoice } from '../../lib/prefs';
import { useSession } from '../../shell/context';
import { HealthCard, InstallCard, type HealthFix } from './cards';
import { KeyPicker, SlotPickers, keyLine, useConnectData, useKeyModels, useSlots, useToolKey, useToolStatus } from './data';
import { ManualPanel } from './ManualPanel';
import { configuredModel, isInstalled, obj, rememberKey, slotLabel, slotsOf } from './model';
import { RunLog, useRunTracker } from './RunLog';
import { runSucceeded, scriptUrl, validModelId, type RunEnd } from './runs';
import { desktopAppOf, hintFilePath, isFolderTool, modelSummary } from './setup';

interface Profile {
  id: string;
  tool: string;
  name: string;
  key_id: string | null;
  models: Record<string, string>;
}

interface ProfilesView {
  profiles: Profile[];
  active: Record<string, string>;
}

export function readProfiles(answer: unknown): ProfilesView {
  const raw = obj(answer);
  const profiles = (Array.isArray(raw.profiles) ? raw.profiles : []).flatMap((entry) => {
    const p = obj(entry);
    if (typeof p.id !== 'string' || p.id === '' || typeof p.tool !== 'string') return [];
    const models = Object.fromEntries(Object.entries(obj(p.models)).filter((pair): pair is [string, string] => typeof pair[1] === 'string'));
    return [{ id: p.id, tool: p.tool, name: typeof p.name === 'string' ? p.name : '', key_id: typeof p.key_id === 'string' ? p.key_id : null, models }];
  });
  const active = Object.fromEntries(Object.entries(obj(raw.active)).filter((pair): pair is [string, string] => typeof pair[1] === 'string'));
  return { profiles, active };
}

/** Apply or check asked for from elsewhere (the quick search, the Overview), for one tool. */
export interface PanelRequest {
  kind: 'apply' | 'check';
  tool: string;
  id: number;
}

export function SetupPanel({ tool, request = null, onRequestTaken }: { tool: string; request?: PanelRequest | null; onRequestTaken?: () => void }) {
  const { t, language } = useLanguage();
  const { info } = useSession();
  const { keys, keysLoaded, toolsLoaded, rescan } = useConnectData();
  const status = useToolStatus(tool);
  const label = clientLabel(tool);
  const [keyId, chooseKey] = useToolKey(tool, status?.key_prefix ?? null);
  const { models, loading, error: modelsError } = useKeyModels(keyId);
  const configured = status?.models ?? [];
  const { values, setSlot, setAll } = useSlots(tool, models, configured);
  const slots = slotsOf(tool);
  const [editing, setEditing] = useState(false);
  const [quickCheck, setQuickCheck] = useState(0);
  const [profilesReload, setProfilesReload] = useState(0);
  const [confirmReset, setConfirmReset] = useState(false);
  const pendingApply = useRef<{ profile: string | null; project: boolean } | null>(null);
  const editor = useRef<HTMLDivElement>(null);

  // Scope: a folder tool may be set up for one project folder.
  const folderTool = isFolderTool(tool);
  const [scopePick, setScopePick] = useState<'global' | 'project' | null>(null);
  const [folderPick, setFolderPick] = useState<string | null>(null);
  const [folderError, setFolderError] = useState<string | null>(null);
  const scope = folderTool ? (scopePick ?? (readChoice(`scope.${tool}`) === 'project' ? 'project' : 'global')) : 'global';
  const folder = folderPick ?? readChoice(`project.${tool}`) ?? '';
  const projectDir = scope === 'project' && folder !== '' ? folder : null;
  const folderMissing = scope === 'project' && folder === '';

  const onFinish = (end: RunEnd) => {
    rescan();
    const applied = pendingApply.current;
    if (!applied) return;
    pendingApply.current = null;
    if (!runSucceeded(end) || applied.project) return;
    CommandClient.profileMark(tool, applied.profile)
      .then(() => setProfilesReload((n) => n + 1))
      .catch(() => undefined);
    setEditing(false);
    setQuickCheck((n) => n + 1);
  };
  const tracker = useRunTracker(onFinish);

  const key = keys.find((k) => k.id === keyId);
  const toApply: Record<string, string | null> = tool === 'claude-code' ? values : { model: values.model ?? null };
  const modelsValid = slots.every((slot) => validModelId(toApply[slot]));
  const ready = keyId !== null && modelsValid && !folderMissing;
  const applied =
    status?.connection === 'tolvara' &&
    key !== undefined &&
    key.keyPrefix === status.key_prefix &&
    slots.every((slot) => values[slot] && values[slot] === configuredModel(status, slot));
  const summaryPossible = status?.connection === 'tolvara' && keyId !== null && models.length > 0;
  const summaryView = summaryPossible && !editing;

  const apply = () => {
    const url = scriptUrl(info.api_url, tool, info.os, 'apply', language, toApply);
    if (!url || !keyId) return;
    pendingApply.current = { profile: null, project: projectDir !== null };
    void tracker.run({ url, key_id: keyId, assume_yes: false, project_dir: projectDir }, 'apply');
  };

  const rename = scope === 'global' && status?.has_backup !== true;
  const reset = () => {
    setConfirmReset(false);
    const url = scriptUrl(info.api_url, tool, info.os, 'reset', language);
    if (!url) return;
    void tracker.run({ url, key_id: null, assume_yes: rename, project_dir: projectDir }, 'reset');
  };

  const applyProfile = (profile: Profile) => {
    const url = scriptUrl(info.api_url, tool, info.os, 'apply', language, profile.models);
    if (!url) return;
    if (profile.key_id) {
      chooseKey(profile.key_id);
      rememberKey(tool, profile.key_id);
    }
    setAll(profile.models);
    pendingApply.current = { profile: profile.id, project: false };
    void tracker.run({ url, key_id: profile.key_id, assume_yes: false, project_dir: null }, 'apply');
  };

  const onFix = (fix: HealthFix) => {
    if (fix === 'apply') apply();
    else if (fix === 'install') rescan();
    else {
      setEditing(true);
      requestAnimationFrame(() => editor.current?.scrollIntoView({ block: 'center' }));
    }
  };

  // A request waits until the keys, the scan and the key's models are in: then an apply runs
  // when the panel could apply (else it is dropped), and a check starts the quick check.
  const settled = keysLoaded && toolsLoaded && (keyId === null || !loading);
  const takenRequest = useRef(0);
  useEffect(() => {
    if (request === null || request.tool !== tool || request.id === takenRequest.current) return;
    if (request.kind === 'apply' && !settled) return;
    takenRequest.current = request.id;
    onRequestTaken?.();
    if (request.kind === 'check') setQuickCheck((n) => n + 1);
    else if (ready && !tracker.running) apply();
  }, [request, settled, ready, tracker.running]);

  const chooseFolder = () => {
    setFolderError(null);
    CommandClient.pickFolder(folder === '' ? null : folder, t('connect.scope.choose')).then(
      (answer) => {
        if (typeof answer === 'string' && answer !== '') {
          setFolderPick(answer);
          writeChoice(`project.${tool}`, answer);
        }
      },
      (e) => setFolderError(errorText(e)),
    );
  };

  const desktopApp = scope !== 'project' ? desktopAppOf(tool, info.os) : null;
  const slotValues = slots.map((slot) => values[slot]);

  return (
    <div class="setup-panel stack">
      {status && (
        <dl class="facts">
          {status.cli && (
            <div>
              <dt>CLI</dt>
              <dd class="mono selectable">{status.cli}</dd>
            </div>
          )}
          <div>
            <dt>{t('connect.configAt')}</dt>
            <dd class="mono selectable">{status.config_path ?? ''}</dd>
          </div>
        </dl>
      )}
      {status && !isInstalled(status) && <InstallCard tool={tool} tracker={tracker} />}

      {summaryView ? (
        <div class="row setup-summary" title={slots.map((slot) => `${slotLabel(slot, t)}: ${values[slot] ?? ''}`).join('\n')}>
          <dl class="facts">
            <div>
              <dt>{t('connect.key')}</dt>
              <dd>{key ? keyLine(key) : ''}</dd>
            </div>
            <div>
              <dt>{t('connect.model')}</dt>
              <dd>
                {modelSummary(slotValues, models)}
                {!applied && <span class="warn-text">{` · ${t('connect.notApplied')}`}</span>}
              </dd>
            </div>
          </dl>
          <button type="button" class="button" aria-label={t('connect.changeModels')} onClick={() => setEditing(true)}>
            {t('connect.change')}
          </button>
        </div>
      ) : (
        <div class="setup-editor stack" ref={editor}>
          {summaryPossible && (
            <div>
              <button type="button" class="button small" onClick={() => setEditing(false)}>
                {t('common.done')}
              </button>
            </div>
          )}
          <KeyPicker keyId={keyId} onChoose={chooseKey} inUsePrefix={status?.key_prefix ?? null} createFor={tool} />
          {keyId !== null &&
            (loading ? (
              <BusyLine>{t('connect.loadingModels')}</BusyLine>
            ) : modelsError !== null ? (
              <Notice tone="error">{modelsError}</Notice>
            ) : models.length === 0 ? (
              <Notice tone="warning">{t('connect.noModels')}</Notice>
            ) : (
              <SlotPickers tool={tool} values={values} models={models} status={status} onChange={setSlot} />
            ))}
        </div>
      )}

      {folderTool && (
        <div class="scope stack">
          <div class="field">
            <span class="field-label">{t('connect.scope.label')}</span>
            <Segmented
              label={t('connect.scope.label')}
              choices={[
                { value: 'global', label: t('connect.scope.global') },
                { value: 'project', label: t('connect.scope.project') },
              ]}
              value={scope}
              onChange={(value) => {
                setScopePick(value);
                writeChoice(`scope.${tool}`, value);
              }}
            />
          </div>
          {scope === 'project' && (
            <>
              <div class="row folder-row">
                <span class={`folder-box mono${folder === '' ? ' muted' : ''}`} title={folder || undefined}>
                  {folder === '' ? t('connect.scope.none') : folder}
                </span>
                <button type="button" class="button small" onClick={chooseFolder}>
                  {folder === '' ? t('connect.scope.choose') : t('connect.scope.change')}
                </button>
              </div>
              {folderError !== null && <Notice tone="error">{folderError}</Notice>}
              <p class="muted small">{t('connect.scope.hint', { tool: label, file: hintFilePath(tool, info.os, folder) })}</p>
            </>
          )}
        </div>
      )}

      {desktopApp && <p class="muted small">{t('connect.desktopApp', { app: desktopApp })}</p>}

      <div class="row action-row">
        <BusyButton class="button primary" busy={tracker.action === 'apply'} disabled={!ready || tracker.running} onClick={apply}>
          {applied ? t('connect.applyAgain') : t('connect.apply')}
        </BusyButton>
        {tracker.action === 'reset' && <BusyLine>{t('connect.running')}</BusyLine>}
        <MenuButton label={t('common.more')} items={[{ label: t('connect.reset'), disabled: tracker.running || folderMissing, run: () => setConfirmReset(true) }]}>
          <span aria-hidden="true">⋯</span>
        </MenuButton>
      </div>
      <ConfirmDialog
        open={confirmReset}
        onClose={() => setConfirmReset(false)}
        title={t('connect.reset')}
        description={rename ? t('connect.resetConfirm', { tool: label }) : t('connect.resetBackupConfirm', { tool: label })}
        confirmLabel={rename ? t('connect.resetRename') : t('connect.reset')}
        onConfirm={reset}
        danger
      />

      <RunLog tracker={tracker} tool={label} />
      <HealthCard tool={tool} quickCheck={quickCheck} onFix={onFix} />

      {scope === 'global' && (
        <Disclosure title={t('profiles.title')}>
          <ProfilesPanel
            tool={tool}
            keyId={keyId}
            keyName={key?.name ?? null}
            models={ready ? toApply : null}
            running={tracker.running}
            onApply={applyProfile}
            reload={profilesReload}
          />
        </Disclosure>
      )}
      <Disclosure title={t('connect.manual.disclosure')}>
        <ManualPanel tool={tool} />
      </Disclosure>
    </div>
  );
}

function ProfilesPanel({
  tool,
  keyId,
  keyName,
  models,
  running,
  onApply,
  reload,
}: {
  tool: string;
  keyId: string | null;
  keyName: string | null;
  models: Record<string, string | null> | null;
  running: boolean;
  onApply: (profile: Profile) => void;
  reload: number;
}) {
  const { t } = useLanguage();
  const label = clientLabel(tool);
  const [view, setView] = useState<ProfilesView>({ profiles: [], active: {} });
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    CommandClient.profilesList().then(
      (answer) => setView(readProfiles(answer)),
      () => undefined,
    );
  }, [reload]);

  const save = () => {
    if (!keyId || !models) return;
    setError(null);
    const profile = {
      id: '',
      tool,
      tool_label: label,
      name: name.trim() || keyName || label,
      key_id: keyId,
      models,
    };
    CommandClient.profileSave(profile).then(
      (answer) => {
        setView(readProfiles(answer));
        setNaming(false);
        setName('');
      },
      (e) => setError(errorText(e)),
    );
  };

  const remove = (id: string) => {
    setError(null);
    CommandClient.profileDelete(id).then(
      (answer) => setView(readProfiles(answer)),
      (e) => setError(errorText(e)),
    );
  };

  const mine = view.profiles.filter((p) => p.tool === tool);
  return (
    <div class="profiles stack">
      <div class="row">
        <span class="row-label">{t('profiles.title')}</span>
        <button type="button" class="button small" disabled={!keyId || !models} onClick={() => setNaming(true)}>
          {t('profiles.save')}
        </button>
      </div>
      {naming && (
        <div class="row">
          <input
            type="text"
            class="input"
            autoFocus
            maxLength={40}
            aria-label={t('profiles.name')}
            placeholder={t('profiles.namePlaceholder')}
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                save();
              } else if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                setNaming(false);
              }
            }}
          />
          <button type="button" class="button small primary" onClick={save}>
            {t('profiles.keep')}
          </button>
          <button type="button" class="button small" onClick={() => setNaming(false)}>
            {t('common.cancel')}
          </button>
        </div>
      )}
      {error !== null && <Notice tone="error">{error}</Notice>}
      {mine.map((profile) => (
        <div key={profile.id} class="row profile-row">
          <div class="row-text">
            <span class="row-label">
              {profile.name}
              {view.active[tool] === profile.id && <span class="badge success">{t('picker.inUse')}</span>}
            </span>
            <span class="muted small mono">{Object.values(profile.models).join(', ')}</span>
          </div>
          <div class="button-row">
            <button type="button" class="button small" disabled={running} onClick={() => onApply(profile)}>
              {t('profiles.apply')}
            </button>
            <button type="button" class="icon-button" aria-label={t('profiles.delete', { name: profile.name })} onClick={() => remove(profile.id)}>
              ×
            </button>
          </div>
        </div>
      ))}
      {mine.length === 0 && !naming && <p class="muted small">{t('profiles.empty')}</p>}
      {mine.length > 0 && <p class="muted small">{t('profiles.tray')}</p>}
    </div>
  );
}
