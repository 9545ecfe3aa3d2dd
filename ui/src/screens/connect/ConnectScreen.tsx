// The Connect screen: every tool and client the program can point at the service, whether
// each is connected, and the chosen tool's panel.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ChoicePicker, type ChoiceOption } from '../../controls/ChoicePicker';
import { Badge, BusyButton, Notice, StatusDot } from '../../controls/marks';
import { Disclosure, TabStrip } from '../../controls/reveal';
import { ToolLogo } from '../../controls/ToolLogo';
import { CommandClient, errorText } from '../../lib/client';
import { ClientApps, clientLabel } from '../../lib/clients';
import { useLanguage } from '../../lib/language';
import { readChoice, writeChoice } from '../../lib/prefs';
import { readAccountSummary, usageWindow } from '../../lib/summary';
import { useShell, useSignedOutGuard } from '../../shell/context';
import { useIntents } from '../../shell/intents';
import { showToast } from '../../shell/toasts';
import { AntigravityPanel } from '../antigravity/AntigravityPanel';
import { readRelayStatus, type AntigravityStatus } from '../antigravity/model';
import { TestPanel } from './cards';
import { EMPTY_CATALOG, parseCatalog } from './catalog';
import { ConnectContext, type ConnectData } from './data';
import { AddonsPanel, SkillsPanel } from './extensions';
import { ManualPanel } from './ManualPanel';
import {
  ANTIGRAVITY,
  OtherTools,
  antigravityLine,
  SetupTools,
  isInstalled,
  isScreenTool,
  isSetupTool,
  readActiveKeys,
  readToolStatuses,
  rememberedTool,
  shownTab,
  toolStatusLine,
  toolTabs,
  withKeyFirst,
  type KeyRecord,
  type StatusLine,
  type TabId,
  type ToolStatus,
} from './model';
import { QuickSetupBanner } from './QuickSetup';
import { SetupPanel, type PanelRequest } from './SetupPanel';
import './connect.css';

/** The in-page event the background alerts send after each scan of their own. */
export const TOOLS_CHANGED_EVENT = 'tva:tools-changed';

const WIDE_CHOOSER = '(min-width: 960px)';

function useMinWidth(query: string): boolean {
  const media = typeof matchMedia === 'function' ? matchMedia(query) : null;
  const [matches, setMatches] = useState(media?.matches ?? false);
  useEffect(() => {
    if (!media) return undefined;
    const onChange = () => setMatches(media.matches);
    media.addEventListener('change', onChange);
    onChange();
    return () => media.removeEventListener('change', onChange);
  }, [query]);
  return matches;
}

export function ConnectScreen() {
  const { t } = useLanguage();
  const { refreshTick } = useShell();
  const guard = useSignedOutGuard();
  const wide = useMinWidth(WIDE_CHOOSER);

  const [tools, setTools] = useState<ToolStatus[]>([]);
  const [toolsLoaded, setToolsLoaded] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [keys, setKeys] = useState<KeyRecord[]>([]);
  const [keysLoaded, setKeysLoaded] = useState(false);
  const [catalog, setCatalog] = useState(EMPTY_CATALOG);
  const [keysError, setKeysError] = useState<string | null>(null);
  const [relay, setRelay] = useState<AntigravityStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tool, setTool] = useState(rememberedTool);
  const [tab, setTab] = useState<TabId>('setup');
  const [request, setRequest] = useState<PanelRequest | null>(null);
  // The tool shown, as intents taken in one go see it (state changes land after them).
  const shownTool = useRef(tool);
  const requests = useRef(0);

  const rescan = useCallback(() => {
    setScanning(true);
    CommandClient.detectTools()
      .then((answer) => {
        setTools(readToolStatuses(answer));
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => {
        setScanning(false);
        setToolsLoaded(true);
      });
  }, []);

  const reloadKeys = useCallback(() => {
    guard(() => CommandClient.keysList()).then(
      (answer) => {
        setKeys(readActiveKeys(answer));
        setKeysLoaded(true);
        setKeysError(null);
      },
      (e) => {
        setError(errorText(e));
        setKeysError(errorText(e));
      },
    );
  }, [guard]);

  const addKey = useCallback((key: KeyRecord) => setKeys((list) => withKeyFirst(list, key)), []);

  useEffect(() => {
    rescan();
    reloadKeys();
    // The relay panel reports its own loads; an answer that comes after one of them is older.
    CommandClient.antigravityStatus().then(
      (answer) => setRelay((known) => known ?? readRelayStatus(answer)),
      () => undefined,
    );
    CommandClient.catalog().then(
      (answer) => setCatalog(parseCatalog(answer)),
      () => undefined,
    );
    addEventListener(TOOLS_CHANGED_EVENT, rescan);
    return () => removeEventListener(TOOLS_CHANGED_EVENT, rescan);
  }, []);

  useEffect(() => {
    if (refreshTick === 0) return;
    rescan();
    reloadKeys();
  }, [refreshTick]);

  const select = (id: string) => {
    if (id !== shownTool.current) setRequest(null);
    shownTool.current = id;
    setTool(id);
    writeChoice('tool', id);
    if (id !== ANTIGRAVITY) {
      const tabs = toolTabs(id);
      if (!tabs.includes(tab)) setTab(tabs[0] ?? 'manual');
    }
  };

  const showTab = (id: TabId) => {
    setRequest(null);
    setTab(id);
  };

  // Apply and check belong to the tool open when they were asked for: its Setup tab shows and
  // its panel acts once it is ready. A tool without a Setup tab has nothing to apply or check.
  useIntents(['tool', 'apply', 'check'], (intent) => {
    if (intent.kind === 'tool') {
      if (isScreenTool(intent.tool)) select(intent.tool);
    } else if (intent.kind === 'apply' || intent.kind === 'check') {
      if (!isSetupTool(shownTool.current)) return;
      setTab('setup');
      setRequest({ kind: intent.kind, tool: shownTool.current, id: ++requests.current });
    }
  });

  const data: ConnectData = useMemo(
    () => ({ keys, keysLoaded, reloadKeys, addKey, tools, toolsLoaded, rescan, catalog }),
    [keys, keysLoaded, reloadKeys, addKey, tools, toolsLoaded, rescan, catalog],
  );

  const statusOf = (id: string) => tools.find((s) => s.id === id);
  const relayLine = antigravityLine(relay, t);

  return (
    <ConnectContext.Provider value={data}>
      <section class="connect-screen" data-screen="connect">
        <h1 class="visually-hidden">{t('nav.connect')}</h1>
        <FirstRunChecklist tools={tools} />
        {keysLoaded && <QuickSetupBanner />}
        {error !== null && (
          <Notice
            tone="error"
            action={
              <button
                type="button"
                class="button small"
                onClick={() => {
                  setError(null);
                  reloadKeys();
                  rescan();
                }}
              >
                {t('common.retry')}
              </button>
            }
          >
            {error}
          </Notice>
        )}
        <div class={`connect-body${wide ? ' wide' : ''}`}>
          {wide ? (
            <WideChooser tool={tool} onSelect={select} tools={tools} scanning={scanning} keys={keys} relayLine={relayLine} onScan={rescan} />
          ) : (
            <NarrowChooser tool={tool} onSelect={select} tools={tools} keys={keys} relayLine={relayLine} />
          )}
          <ToolPanel
            key={tool}
            tool={tool}
            tab={tab}
            onTab={showTab}
            request={request?.tool === tool ? request : null}
            onRequestTaken={() => setRequest(null)}
            status={statusOf(tool)} keys={keys} keysError={keysError} onRelayStatus={setRelay} relayLine={relayLine} />
        </div>
      </section>
    </ConnectContext.Provider>
  );
}

interface ChooserProps {
  tool: string;
  onSelect: (id: string) => void;
  tools: ToolStatus[];
  keys: KeyRecord[];
  relayLine: StatusLine;
}

function NarrowChooser({ tool, onSelect, tools, keys, relayLine }: ChooserProps) {
  const { t } = useLanguage();
  const options: ChoiceOption[] = [
    {
      value: ANTIGRAVITY,
      label: `${t('antigravity.name')} (${t('antigravity.beta')})`,
      logo: 'antigravity',
      group: t('picker.groups.app'),
      detail: relayLine.text,
      tone: relayLine.tone,
    },
    ...ClientApps.map((app) => {
      const option: ChoiceOption = { value: app.id, label: app.label, logo: app.id, group: t(`picker.groups.${app.group}`) };
      if (isSetupTool(app.id)) {
        const line = toolStatusLine(
          tools.find((s) => s.id === app.id),
          keys,
          t,
        );
        if (line.text !== '') {
          option.detail = line.text;
          option.tone = line.tone;
        }
      }
      return option;
    }),
  ];
  return (
    <div class="connect-chooser narrow">
      <ChoicePicker value={tool} options={options} onChange={onSelect} label={t('nav.connect')} title={t('picker.chooseTool')} searchHint={t('picker.searchTools')} showDetail={false} />
    </div>
  );
}

function WideChooser({ tool, onSelect, tools, scanning, keys, relayLine, onScan }: ChooserProps & { scanning: boolean; onScan: () => void }) {
  const { t } = useLanguage();
  const statusOf = (id: string) => tools.find((s) => s.id === id);
  const ordered = [...SetupTools.filter((id) => isInstalled(statusOf(id))), ...SetupTools.filter((id) => !isInstalled(statusOf(id)))];
  const otherOpen = OtherTools.some((app) => app.id === tool);
  return (
    <nav class="connect-chooser wide" aria-label={t('nav.connect')}>
      <section>
        <div class="row chooser-head">
          <h2>{t('connect.automatic')}</h2>
          <BusyButton class="icon-button" busy={scanning} aria-label={t('connect.scan')} title={t('connect.scan')} onClick={onScan}>
            {!scanning && <span aria-hidden="true">↻</span>}
          </BusyButton>
        </div>
        <ul class="chooser-list">
          {ordered.map((id) => {
            const status = statusOf(id);
            const missing = tools.length > 0 && !isInstalled(status);
            const line = missing ? { tone: 'off' as const, text: t('connect.status.notInstalled') } : toolStatusLine(status, keys, t);
            return (
              <li key={id}>
                <button
                  type="button"
                  class={`chooser-entry${missing ? ' dimmed' : ''}`}
                  aria-current={tool === id ? 'true' : undefined}
                  data-tool={id}
                  onClick={() => onSelect(id)}
                >
                  <ToolLogo id={id} />
                  <span class="row-text">
                    <span class="row-label">{clientLabel(id)}</span>
                    {line.text !== '' && (
                      <span class="muted small chooser-line">
                        {line.tone !== 'off' && <StatusDot tone={line.tone} />}
                        {line.text}
                      </span>
                    )}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      </section>
      <section>
        <h2>{t('antigravity.name')}</h2>
        <button type="button" class="chooser-entry" aria-current={tool === ANTIGRAVITY ? 'true' : undefined} data-tool={ANTIGRAVITY} onClick={() => onSelect(ANTIGRAVITY)}>
          <ToolLogo id="antigravity" />
          <span class="row-text">
            <span class="row-label">
              {t('antigravity.name')}
              <Badge tone="brand">{t('antigravity.beta')}</Badge>
            </span>
            <span class="muted small chooser-line">
              {relayLine.tone !== 'off' && <StatusDot tone={relayLine.tone} />}
              {relayLine.text}
            </span>
          </span>
        </button>
      </section>
      <OtherToolsBlock key={otherOpen ? 'open' : 'shut'} startOpen={otherOpen} tool={tool} onSelect={onSelect} />
    </nav>
  );
}

function OtherToolsBlock({ startOpen, tool, onSelect }: { startOpen: boolean; tool: string; onSelect: (id: string) => void }) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(startOpen);
  return (
    <section class="disclosure">
      <button type="button" class="disclosure-title" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="chevron" aria-hidden="true" />
        {t('connect.otherTools')}
        <span class="muted small"> {OtherTools.length}</span>
      </button>
      {open && (
        <ul class="chooser-list">
          {OtherTools.map((app) => (
            <li key={app.id}>
              <button type="button" class="chooser-entry compact" aria-current={tool === app.id ? 'true' : undefined} data-tool={app.id} onClick={() => onSelect(app.id)}>
                <ToolLogo id={app.id} small />
                <span>{app.label}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ToolPanel({
  tool,
  tab,
  onTab,
  request,
  onRequestTaken,
  status,
  keys,
  keysError,
  onRelayStatus,
  relayLine,
}: {
  tool: string;
  tab: TabId;
  onTab: (tab: TabId) => void;
  request: PanelRequest | null;
  onRequestTaken: () => void;
  status: ToolStatus | undefined;
  keys: KeyRecord[];
  keysError: string | null;
  onRelayStatus: (status: AntigravityStatus) => void;
  relayLine: StatusLine;
}) {
  const { t } = useLanguage();
  const antigravity = tool === ANTIGRAVITY;
  const tabs = toolTabs(tool);
  const shown = shownTab(tool, tab);
  const line = antigravity ? relayLine : isSetupTool(tool) ? toolStatusLine(status, keys, t) : null;
  const tabLabel = (id: TabId) => (id === 'manual' ? t('connect.tabs.guide') : t(`connect.tabs.${id}`));

  return (
    <div class="panel tool-panel" data-panel={tool}>
      <header class="row tool-head">
        <h2 class="tool-title">
          <ToolLogo id={antigravity ? 'antigravity' : tool} />
          <span>{antigravity ? t('antigravity.name') : clientLabel(tool)}</span>
          {antigravity && <Badge tone="brand">{t('antigravity.beta')}</Badge>}
        </h2>
        {line && line.text !== '' && (
          <span class="muted small chooser-line tool-status">
            {line.tone !== 'off' && <StatusDot tone={line.tone} />}
            {line.text}
          </span>
        )}
      </header>
      {antigravity ? (
        <AntigravityPanel keys={keys} keysError={keysError} onStatus={onRelayStatus} />
      ) : (
        <>
          {tabs.length > 1 && <TabStrip label={clientLabel(tool)} tabs={tabs.map((id) => ({ id, label: tabLabel(id) }))} selected={shown} onSelect={(id) => onTab(id as TabId)} />}
          {shown === 'setup' && isSetupTool(tool) && <SetupPanel tool={tool} request={request} onRequestTaken={onRequestTaken} />}
          {shown === 'skills' && <SkillsPanel tool={tool} />}
          {shown === 'addons' && <AddonsPanel tool={tool} />}
          {shown === 'manual' && (
            <>
              <ManualPanel tool={tool} />
              <Disclosure title={t('connect.tabs.test')}>
                <TestPanel />
              </Disclosure>
            </>
          )}
        </>
      )}
    </div>
  );
}

/** The get-started card: sign in, connect a tool, send a first request. */
function FirstRunChecklist({ tools }: { tools: ToolStatus[] }) {
  const { t } = useLanguage();
  const { refreshTick } = useShell();
  const [done, setDone] = useState(() => readChoice('onboarding.done') === '1');
  const [requests, setRequests] = useState(0);

  useEffect(() => {
    if (done) return undefined;
    const ask = () => {
      CommandClient.summary().then(
        (answer) => setRequests(usageWindow(readAccountSummary(answer), 'all').requests),
        () => undefined,
      );
    };
    ask();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') ask();
    }, 60_000);
    return () => clearInterval(timer);
  }, [done, refreshTick]);

  const toolDone = tools.some((s) => s.connection === 'tolvara');
  const requestDone = requests > 0;

  useEffect(() => {
    if (!done && toolDone && requestDone) {
      writeChoice('onboarding.done', '1');
      setDone(true);
      showToast({ tone: 'success', text: `${t('firstRun.allDone')} ${t('firstRun.allDoneHint')}` });
    }
  }, [done, toolDone, requestDone]);

  if (done) return null;
  const steps = [
    { title: t('firstRun.signedIn'), done: true, hint: null },
    { title: t('firstRun.tool'), done: toolDone, hint: t('firstRun.toolHint') },
    { title: t('firstRun.request'), done: requestDone, hint: t('firstRun.requestHint') },
  ];
  return (
    <section class="card first-run">
      <div class="row">
        <div class="row-text">
          <h2>{t('firstRun.title')}</h2>
          <span class="muted small">{t('firstRun.hint')}</span>
        </div>
        <button
          type="button"
          class="icon-button"
          aria-label={t('common.close')}
          onClick={() => {
            writeChoice('onboarding.done', '1');
            setDone(true);
          }}
        >
          ×
        </button>
      </div>
      <ol class="first-run-steps">
        {steps.map((step, i) => (
          <li key={i} class={step.done ? 'done' : ''} data-done={step.done}>
            <span class="step-mark" aria-hidden="true">
              {step.done ? '✓' : '○'}
            </span>
            <span class="row-text">
              <span>{`${i + 1}. ${step.title}`}</span>
              {!step.done && step.hint && <span class="muted small">{step.hint}</span>}
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}
