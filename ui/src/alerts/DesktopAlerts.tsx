// The background alerts: no view, they run as long as the page does (also while the window
// is hidden in the tray). They look at the account, the plans, the selling sources, the
// coding tools, the keys and the updates on timers and on the program's events, and show
// desktop notifications through the program. Every failure is silent.

import { useEffect, useRef } from 'preact/hooks';
import type { AppInfo } from '../lib/appInfo';
import { BackendEvents, CommandClient, errorText } from '../lib/client';
import { translator, type Language } from '../lib/i18n';
import { readChoice, writeChoice } from '../lib/prefs';
import { runSucceeded, followRun } from '../lib/setupRun';
import { readAccountSummary } from '../lib/summary';
import { useBackendEvent } from '../lib/useBackendEvent';
import { readNotices } from '../screens/activity/requests';
import { readKeyModels, readKeys, readToolStatuses } from '../screens/connect/model';
import { alertOn, balanceThreshold } from './choices';
import {
  balanceCheck,
  cleanTag,
  driftedTools,
  driftNotification,
  limitNotification,
  missingModelNotification,
  missingModels,
  newNotices,
  noticeNotification,
  planNotifications,
  reachedLimit,
  readSources,
  readStatusMap,
  scriptUrl,
  sellStopped,
  sourceNotifications,
  toolName,
  type Notification,
  type ScannedTool,
} from './rules';

export const ALERT_TIMINGS = {
  notices: [20_000, 300_000],
  account: [30_000, 300_000],
  tools: [60_000, 1_800_000],
} as const;
const SCAN_DELAY_MS = 1_500;
const SETUP_MUTE_MS = 45_000;
const RUN_LIMIT_MS = 960_000;

const ignore = () => undefined;

function notify(n: Notification): Promise<void> {
  return CommandClient.notify(n.tag, n.title, n.body, n.quietSecs).then(ignore);
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function scanned(answer: unknown): ScannedTool[] | null {
  if (!Array.isArray(answer)) return null;
  return readToolStatuses(answer).map((tool) => ({ id: tool.id, connection: tool.connection, keyPrefix: tool.key_prefix, models: tool.models }));
}

/** Runs a check on a first delay, then at every period, until stopped. */
function every([first, period]: readonly [number, number], check: () => Promise<unknown>): () => void {
  let timer: ReturnType<typeof setTimeout>;
  const run = () => {
    check().catch(ignore);
    timer = setTimeout(run, period);
  };
  timer = setTimeout(run, first);
  return () => clearTimeout(timer);
}

async function noticesPass(): Promise<void> {
  if (!alertOn('server')) return;
  const unread = await CommandClient.notificationsUnread();
  if (!isObj(unread) || unread.unread === 0) return;
  const fresh = newNotices(readNotices(await CommandClient.notificationsList()), readChoice('alerts.server_seen'));
  for (const notice of fresh) {
    await notify(noticeNotification(notice));
    writeChoice('alerts.server_seen', notice.createdAt);
  }
}

async function accountPass(language: Language): Promise<void> {
  const t = translator(language);
  const now = Date.now();
  const balanceOn = alertOn('balance');
  const planOn = alertOn('plan');
  if (balanceOn || planOn) {
    const summary = readAccountSummary(await CommandClient.summary());
    if (balanceOn) {
      const result = balanceCheck(summary, balanceThreshold(), readChoice('alerts.balance_low') === '1', now, t, language);
      if (result !== null) {
        writeChoice('alerts.balance_low', result.low ? '1' : '0');
        if (result.notification) await notify(result.notification).catch(ignore);
      }
    }
    if (planOn) for (const n of planNotifications(summary, now, t, language)) await notify(n).catch(ignore);
  }
  if (!alertOn('sell')) return;
  const program = await CommandClient.supplierProgram();
  if (!isObj(program) || !isObj(program.profile)) return;
  const sources = readSources(await CommandClient.supplierSources());
  const previous = readStatusMap(readChoice('alerts.sell_statuses'));
  writeChoice('alerts.sell_statuses', JSON.stringify(Object.fromEntries(sources.map((s) => [s.id, s.status]))));
  for (const n of sourceNotifications(sources, previous, now, t)) await notify(n).catch(ignore);
}

async function toolsPass(language: Language): Promise<void> {
  const t = translator(language);
  const now = Date.now();
  const [found, listed] = await Promise.all([CommandClient.detectTools(), CommandClient.keysList()]);
  const tools = scanned(found) ?? [];
  // A key that reached its limit may no longer be active: the tool's key is the one with its prefix.
  const keys = readKeys(listed);
  const entries = (Array.isArray(listed) ? listed : isObj(listed) && Array.isArray(listed.data) ? listed.data : []).filter(isObj);
  const notified = new Set<string>();
  for (const tool of tools) {
    if (tool.connection !== 'tolvara' || tool.keyPrefix === null) continue;
    const key = keys.find((k) => k.keyPrefix === tool.keyPrefix);
    if (!key) continue;
    const period = reachedLimit(entries.find((e) => e.id === key.id));
    if (period !== null && alertOn('limits') && !notified.has(key.id)) {
      notified.add(key.id);
      await notify(limitNotification(key, period, now, t)).catch(ignore);
    }
    if (alertOn('models')) {
      const answer = await CommandClient.keyModels(key.id).catch(() => null);
      if (answer !== null) {
        const offered = readKeyModels(answer).map((m) => m.id);
        for (const model of missingModels(tool, offered)) await notify(missingModelNotification(tool.id, model, t)).catch(ignore);
      }
    }
    if (tool.id === 'codex' && alertOn('codex_catalog')) await CommandClient.codexCatalogRefresh(key.id).catch(ignore);
  }
}

/** The tray's "profile:" and "reset:" actions: run the script, then tell the outcome. */
async function trayAction(action: string, info: AppInfo, language: Language): Promise<void> {
  const t = translator(language);
  if (action.startsWith('profile:')) {
    const id = action.slice('profile:'.length);
    const store = await CommandClient.profilesList().catch(() => null);
    const profiles = isObj(store) && Array.isArray(store.profiles) ? store.profiles.filter(isObj) : [];
    const profile = profiles.find((p) => p.id === id);
    if (!profile) return;
    const tool = typeof profile.tool === 'string' ? profile.tool : '';
    const texts = { tool: toolName(tool), name: typeof profile.name === 'string' ? profile.name : '' };
    let ok = false;
    let body: string;
    try {
      const models = isObj(profile.models) ? (profile.models as Record<string, string>) : {};
      const url = scriptUrl(info.api_url, tool, info.os, 'apply', language, models);
      if (url !== null) {
        const end = await followRun(() => CommandClient.setupRun({ url, key_id: profile.key_id ?? null, assume_yes: false }), ignore, RUN_LIMIT_MS);
        ok = runSucceeded(end);
        if (ok) await CommandClient.profileMark(tool, id).catch(ignore);
      }
      body = ok ? '' : t('alerts.profile.openApp');
    } catch (e) {
      body = errorText(e);
    }
    await notify({ tag: `profile.${Date.now()}`, title: t(ok ? 'alerts.profile.applied' : 'alerts.profile.failed', texts), body, quietSecs: 0 }).catch(ignore);
    return;
  }
  if (action.startsWith('reset:')) {
    const tool = action.slice('reset:'.length);
    const texts = { tool: toolName(tool) };
    const tell = (ok: boolean, body: string) =>
      notify({ tag: `reset.${Date.now()}`, title: t(ok ? 'alerts.reset.done' : 'alerts.reset.failed', texts), body, quietSecs: 0 }).catch(ignore);
    let found;
    try {
      found = readToolStatuses(await CommandClient.detectTools());
    } catch (e) {
      await tell(false, errorText(e));
      return;
    }
    const status = found.find((s) => s.id === tool);
    if (!status || !status.has_backup) {
      writeChoice('tool', tool);
      CommandClient.focusWindow().catch(ignore);
      dispatchEvent(new CustomEvent('tva:open-tab', { detail: 'connect' }));
      return;
    }
    let ok = false;
    let body = '';
    try {
      const url = scriptUrl(info.api_url, tool, info.os, 'reset', language);
      if (url !== null) {
        const end = await followRun(() => CommandClient.setupRun({ url, key_id: null, assume_yes: false }), ignore, RUN_LIMIT_MS);
        ok = runSucceeded(end);
        if (ok) await CommandClient.profileMark(tool, null).catch(ignore);
      }
    } catch (e) {
      body = errorText(e);
    }
    await tell(ok, body);
  }
}

export function DesktopAlerts({ signedIn, info, language }: { signedIn: boolean; info: AppInfo | null; language: Language }) {
  const languageRef = useRef(language);
  languageRef.current = language;
  const infoRef = useRef(info);
  infoRef.current = info;
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;
  const lastSetupOutput = useRef(-Infinity);
  const connections = useRef(new Map<string, string>());
  const sellState = useRef<string | null>(null);
  const scanTimer = useRef<ReturnType<typeof setTimeout>>();

  // The signed-in checks, from sign-in to sign-out.
  useEffect(() => {
    if (!signedIn) return undefined;
    const stops = [
      every(ALERT_TIMINGS.notices, noticesPass),
      every(ALERT_TIMINGS.account, () => accountPass(languageRef.current)),
      every(ALERT_TIMINGS.tools, () => toolsPass(languageRef.current)),
    ];
    return () => stops.forEach((stop) => stop());
  }, [signedIn]);

  // Drift: a scan at the start (without notifying) and after the tools change.
  const scan = (mayNotify: boolean) => {
    CommandClient.detectTools().then((answer) => {
      const tools = scanned(answer);
      if (tools === null) return;
      const drifted = driftedTools(connections.current, tools);
      connections.current = new Map(tools.map((tool) => [tool.id, tool.connection]));
      dispatchEvent(new CustomEvent('tva:tools-changed'));
      if (!mayNotify || !alertOn('drift') || Date.now() - lastSetupOutput.current < SETUP_MUTE_MS) return;
      const t = translator(languageRef.current);
      drifted.forEach((tool) => notify(driftNotification(tool, Date.now(), t)).catch(ignore));
    }, ignore);
  };
  useEffect(() => {
    scan(false);
    return () => clearTimeout(scanTimer.current);
  }, []);
  useBackendEvent(BackendEvents.toolsChanged, () => {
    clearTimeout(scanTimer.current);
    scanTimer.current = setTimeout(() => scan(true), SCAN_DELAY_MS);
  });
  const setupOutput = () => {
    lastSetupOutput.current = Date.now();
  };
  useBackendEvent(BackendEvents.setupLine, setupOutput);
  useBackendEvent(BackendEvents.setupDone, setupOutput);

  useBackendEvent(BackendEvents.sellStatus, (payload) => {
    const previous = sellState.current;
    sellState.current = isObj(payload) && typeof payload.state === 'string' ? payload.state : null;
    if (!alertOn('sell')) return;
    const n = sellStopped(payload, previous, Date.now(), translator(languageRef.current));
    if (n !== null) notify(n).catch(ignore);
  });

  useBackendEvent(BackendEvents.updates, (payload) => {
    if (!alertOn('updates') || !isObj(payload) || payload.phase !== 'ready' || typeof payload.version !== 'string' || payload.version === '') return;
    const t = translator(languageRef.current);
    notify({ tag: cleanTag(`update.${payload.version}`), title: t('alerts.update.title', { version: payload.version }), body: t('alerts.update.body'), quietSecs: 2_592_000 }).catch(ignore);
  });

  useBackendEvent(BackendEvents.action, (payload) => {
    const current = infoRef.current;
    if (typeof payload !== 'string' || !signedInRef.current || current === null) return;
    if (payload.startsWith('profile:') || payload.startsWith('reset:')) trayAction(payload, current, languageRef.current).catch(ignore);
  });

  return null;
}
