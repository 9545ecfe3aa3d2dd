// Extending a tool: the service's skills, other makers' add-ons, the service's own MCP server
// in four clients, and the walk through the Claude desktop app's settings.

import { Fragment, type ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { ChoicePicker } from '../../controls/ChoicePicker';
import { CodeBlock } from '../../controls/copy';
import { ModalDialog } from '../../controls/dialog';
import { Segmented } from '../../controls/form';
import { BusyButton, BusyLine, Notice } from '../../controls/marks';
import { ToolLogo } from '../../controls/ToolLogo';
import { CommandClient, errorText } from '../../lib/client';
import { useLanguage } from '../../lib/language';
import { useSession, useSignedOutGuard } from '../../shell/context';
import {
  DESKTOP_GUIDE_URL,
  SkillTargets,
  addonCommands,
  initialAddonTarget,
  initialSkillTarget,
  shownSkills,
  skillTarget,
  skillsFolder,
  skillsScriptUrl,
  type AddonTarget,
  type CatalogEntry,
} from './catalog';
import { KeyPicker, useConnectData, useToolKey, useToolStatus } from './data';
import { obj } from './model';
import { RunLog, useRunTracker } from './RunLog';

function SelectionList({
  label,
  items,
  selected,
  onChange,
}: {
  label: string;
  items: readonly CatalogEntry[];
  selected: readonly string[];
  onChange: (keys: string[]) => void;
}) {
  const { t, language } = useLanguage();
  const shownSelected = items.filter((i) => selected.includes(i.key));
  const every = items.length > 0 && shownSelected.length === items.length;
  return (
    <fieldset class="selection-list">
      <legend class="row">
        <span class="row-label">{label}</span>
        <span class="muted small">{t('connect.list.selected', { count: shownSelected.length, total: items.length })}</span>
        <button type="button" class="button small" disabled={items.length === 0} onClick={() => onChange(every ? [] : items.map((i) => i.key))}>
          {every ? t('connect.list.clearAll') : t('connect.list.selectAll')}
        </button>
      </legend>
      {items.map((item) => (
        <label key={item.key} class="row check-row">
          <input
            type="checkbox"
            checked={selected.includes(item.key)}
            onChange={(e) => {
              const on = e.currentTarget.checked;
              const rest = selected.filter((k) => k !== item.key && items.some((i) => i.key === k));
              onChange(on ? [...rest, item.key] : rest);
            }}
          />
          <span class="row-text">
            <span class="row-label">{item.name}</span>
            <span class="muted small">{item.summary[language]}</span>
          </span>
        </label>
      ))}
    </fieldset>
  );
}

/** The picks made since the list last changed, else the list's defaults. */
function useSelection(items: readonly CatalogEntry[], resetKey: string): [string[], (keys: string[]) => void] {
  const [picks, setPicks] = useState<{ for: string; keys: string[] } | null>(null);
  const mine = picks && picks.for === resetKey ? picks.keys : null;
  const selected = mine ?? items.filter((i) => i.default_selected).map((i) => i.key);
  return [selected, (keys) => setPicks({ for: resetKey, keys })];
}

export function SkillsPanel({ tool }: { tool: string }) {
  const { t, language } = useLanguage();
  const { info } = useSession();
  const { catalog } = useConnectData();
  const status = useToolStatus(tool);
  const [target, setTarget] = useState(() => initialSkillTarget(tool));
  const [keyId, chooseKey] = useToolKey(tool, status?.key_prefix ?? null);
  const tracker = useRunTracker();
  const items = shownSkills(catalog, target);
  const [selected, setSelected] = useSelection(items, target);

  if (catalog.skills.length === 0) return <p class="muted">{t('connect.skills.none')}</p>;

  const start = (action: 'install' | 'remove') => {
    const url = skillsScriptUrl(info.api_url, info.os, target, selected, action, language);
    if (!url) return;
    void tracker.run({ url, key_id: action === 'install' ? keyId : null, assume_yes: false }, action);
  };

  return (
    <div class="skills-panel stack">
      <div class="field">
        <span class="field-label">{t('connect.skills.for')}</span>
        <ChoicePicker
          value={target}
          options={SkillTargets.map((row) => ({ value: row.id, label: row.label, logo: row.logo, detail: skillsFolder(row.id, info.os) }))}
          onChange={setTarget}
          label={t('connect.skills.for')}
          title={t('connect.skills.for')}
          searchHint={t('picker.searchTools')}
          showDetail={false}
        />
        <span class="muted small">{t('connect.skills.folder', { path: skillsFolder(skillTarget(target).id, info.os) })}</span>
      </div>
      <SelectionList label={t('connect.skills.pick')} items={items} selected={selected} onChange={setSelected} />
      <KeyPicker keyId={keyId} onChoose={chooseKey} inUsePrefix={status?.key_prefix ?? null} />
      <div class="button-row">
        <BusyButton class="button primary" busy={tracker.action === 'install'} disabled={selected.length === 0 || !keyId || tracker.running} onClick={() => start('install')}>
          {t('connect.skills.install')}
        </BusyButton>
        <BusyButton class="button" busy={tracker.action === 'remove'} disabled={selected.length === 0 || tracker.running} onClick={() => start('remove')}>
          {t('connect.skills.remove')}
        </BusyButton>
      </div>
      <RunLog tracker={tracker} tool="" />
    </div>
  );
}

const ADDON_TARGETS: { value: AddonTarget; label: string }[] = [
  { value: 'claude', label: 'Claude Code' },
  { value: 'codex', label: 'Codex' },
  { value: 'desktop', label: 'Claude Desktop' },
];

export function AddonsPanel({ tool }: { tool: string }) {
  const { t } = useLanguage();
  const { info } = useSession();
  const { catalog } = useConnectData();
  const [target, setTarget] = useState<AddonTarget>(() => initialAddonTarget(tool));
  const items = catalog.addons.filter((a) => a.targets.includes(target));
  const [selected, setSelected] = useSelection(items, target);
  const out = addonCommands(target, info.os, selected, catalog.addons);

  return (
    <div class="addons-panel stack">
      <McpPanel tool={tool} />
      <Segmented label={t('connect.tabs.addons')} choices={ADDON_TARGETS} value={target} onChange={setTarget} />
      {items.length === 0 ? (
        <p class="muted">{t('connect.addons.none')}</p>
      ) : (
        <SelectionList label={t('connect.addons.pick')} items={items} selected={selected} onChange={setSelected} />
      )}
      {out.shell !== null && <CodeBlock title={t('connect.addons.shell')} code={out.shell} />}
      {out.inApp !== null && <CodeBlock title={t('connect.addons.inApp')} code={out.inApp} />}
      {out.desktop !== null && <CodeBlock title={t('connect.addons.desktop')} code={out.desktop} />}
      {out.signIn.length > 0 && <p class="muted small">{t('connect.addons.signIn', { names: out.signIn.join(', ') })}</p>}
      {out.tokenEnv !== null && <p class="muted small">{t('connect.addons.tokenEnv', { name: out.tokenEnv })}</p>}
      {out.needsNode && <p class="muted small">{t('connect.addons.needsNode')}</p>}
    </div>
  );
}

const MCP_TARGETS = [
  { id: 'claude-code', label: 'Claude Code', bridge: false },
  { id: 'codex', label: 'Codex', bridge: true },
  { id: 'cursor', label: 'Cursor', bridge: false },
  { id: 'claude-desktop', label: 'Claude Desktop', bridge: true },
];

interface McpTargetStatus {
  id: string;
  installed: boolean;
  available: boolean;
}

interface McpStatus {
  targets: McpTargetStatus[];
  bridge: boolean;
}

export function readMcpStatus(answer: unknown): McpStatus {
  const raw = obj(answer);
  const targets = (Array.isArray(raw.targets) ? raw.targets : []).flatMap((entry) => {
    const t = obj(entry);
    return typeof t.id === 'string' ? [{ id: t.id, installed: t.installed === true, available: t.available === true }] : [];
  });
  // The program answers the bridge executable's path, or null when there is none.
  return { targets, bridge: typeof raw.bridge === 'string' && raw.bridge.trim() !== '' };
}

export function McpPanel({ tool }: { tool: string }) {
  const { t } = useLanguage();
  const guard = useSignedOutGuard();
  const status = useToolStatus(tool);
  const [keyId, chooseKey] = useToolKey(tool, status?.key_prefix ?? null);
  const [mcp, setMcp] = useState<McpStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [changing, setChanging] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    CommandClient.mcpStatus().then(
      (answer) => current && setMcp(readMcpStatus(answer)),
      (e) => current && setError(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, []);

  const change = (target: string, label: string, key: string | null) => {
    setChanging(target);
    setError(null);
    setDone(null);
    guard(() => CommandClient.mcpSet(target, key))
      .then((answer) => {
        setMcp(readMcpStatus(answer));
        setDone(t('mcp.restart', { tool: label }));
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setChanging(null));
  };

  return (
    <section class="mcp-panel stack">
      <div class="row-text">
        <h3>{t('mcp.title')}</h3>
        <span class="muted small">{t('mcp.hint')}</span>
      </div>
      <KeyPicker keyId={keyId} onChoose={chooseKey} inUsePrefix={status?.key_prefix ?? null} />
      {mcp === null && error === null && <BusyLine>{t('common.loading')}</BusyLine>}
      {mcp !== null && (
        <ul class="mcp-targets">
          {MCP_TARGETS.map((target) => {
            const st = mcp.targets.find((s) => s.id === target.id);
            const blocked = target.bridge && !mcp.bridge;
            const busy = changing !== null;
            const state = st?.installed ? t('mcp.installed') : st?.available ? t('mcp.notInstalled') : t('mcp.notFound');
            return (
              <li key={target.id} class="row mcp-target" data-target={target.id}>
                <ToolLogo id={target.id} />
                <div class="row-text grow">
                  <span class="row-label">{target.label}</span>
                  <span class="muted small">{state}</span>
                </div>
                {st?.installed ? (
                  <>
                    <BusyButton class="button small" busy={changing === target.id} disabled={busy || !keyId || blocked} onClick={() => change(target.id, target.label, keyId)}>
                      {t('mcp.update')}
                    </BusyButton>
                    <button type="button" class="button small" disabled={busy} onClick={() => change(target.id, target.label, null)}>
                      {t('mcp.remove')}
                    </button>
                  </>
                ) : (
                  <BusyButton
                    class="button small"
                    busy={changing === target.id}
                    disabled={busy || !keyId || !st?.available || blocked}
                    onClick={() => change(target.id, target.label, keyId)}
                  >
                    {t('mcp.add')}
                  </BusyButton>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {mcp !== null && !mcp.bridge && <Notice tone="warning">{t('mcp.noBridge')}</Notice>}
      {done !== null && <Notice tone="success">{done}</Notice>}
      {error !== null && <Notice tone="error">{error}</Notice>}
    </section>
  );
}

/** A translated text with one placeholder set as inline code. */
function withCode(text: string, placeholder: string, value: string): ComponentChildren {
  const parts = text.replace(`{${placeholder}}`, '\u0000').split('\u0000');
  return parts.map((part, i) => (
    <Fragment key={i}>
      {part}
      {i < parts.length - 1 && <code>{value}</code>}
    </Fragment>
  ));
}

const GUIDE_PICTURES = {
  devMode: { file: 'enable-developer-mode.webp', width: 605, height: 729 },
  menu: { file: 'developer-menu.webp', width: 568, height: 643 },
  form: { file: 'gateway-settings.webp', width: 887, height: 714 },
  egress: { file: 'egress-hosts.webp', width: 890, height: 686 },
} as const;

function hostOf(address: string): string | null {
  try {
    return new URL(address).host;
  } catch {
    return null;
  }
}

export function DesktopGuide({ address }: { address: string | null }) {
  const { t } = useLanguage();
  const [enlarged, setEnlarged] = useState<{ title: string; picture: keyof typeof GUIDE_PICTURES } | null>(null);
  const shownAddress = address ?? t('connect.fields.baseUrl');
  const shownHost = (address && hostOf(address)) ?? t('connect.fields.baseUrl');

  const steps: { id: string; title: string; text: ComponentChildren; picture?: keyof typeof GUIDE_PICTURES; note?: string }[] = [
    { id: 'devMode', title: t('connect.desktopGuide.devModeTitle'), text: t('connect.desktopGuide.devMode'), picture: 'devMode' },
    { id: 'menu', title: t('connect.desktopGuide.menuTitle'), text: t('connect.desktopGuide.menu'), picture: 'menu' },
    { id: 'form', title: t('connect.desktopGuide.formTitle'), text: withCode(t('connect.desktopGuide.form'), 'baseUrl', shownAddress), picture: 'form' },
    { id: 'models', title: t('connect.desktopGuide.modelsTitle'), text: t('connect.desktopGuide.models') },
    { id: 'chat', title: t('connect.desktopGuide.chatTitle'), text: t('connect.desktopGuide.chat') },
    {
      id: 'egress',
      title: t('connect.desktopGuide.egressTitle'),
      text: withCode(t('connect.desktopGuide.egress'), 'host', shownHost),
      picture: 'egress',
      note: t('connect.desktopGuide.bypass'),
    },
  ];

  const picture = enlarged ? GUIDE_PICTURES[enlarged.picture] : null;
  return (
    <section class="desktop-guide stack">
      <h3>{t('connect.desktopGuide.title')}</h3>
      <p class="muted">{t('connect.desktopGuide.intro')}</p>
      <div>
        <button type="button" class="button small" onClick={() => CommandClient.openDoc(DESKTOP_GUIDE_URL).catch(() => undefined)}>
          {t('connect.desktopGuide.official')}
        </button>
      </div>
      <ol class="guide-steps">
        {steps.map((step) => (
          <li key={step.id}>
            <p class="row-label">{step.title}</p>
            <p>{step.text}</p>
            {step.note && <p class="muted small">{step.note}</p>}
            {step.picture && (
              <button
                type="button"
                class="guide-shot"
                aria-label={t('connect.desktopGuide.enlarge', { title: step.title })}
                onClick={() => setEnlarged({ title: step.title, picture: step.picture! })}
              >
                <img
                  src={`/guides/claude-desktop/${GUIDE_PICTURES[step.picture].file}`}
                  width={GUIDE_PICTURES[step.picture].width}
                  height={GUIDE_PICTURES[step.picture].height}
                  alt={t(`connect.desktopGuide.${step.id}Alt`)}
                  loading="lazy"
                />
              </button>
            )}
          </li>
        ))}
      </ol>
      <ModalDialog open={enlarged !== null} onClose={() => setEnlarged(null)} title={enlarged?.title ?? ''} size="xl" closeButton>
        {picture && enlarged && (
          <img class="guide-large" src={`/guides/claude-desktop/${picture.file}`} width={picture.width} height={picture.height} alt={t(`connect.desktopGuide.${enlarged.picture}Alt`)} />
        )}
      </ModalDialog>
    </section>
  );
}
