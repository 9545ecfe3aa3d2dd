// The quick search: screens, tools, actions and website pages, by the search dialog of the
// choice picker.

import { useEffect, useState } from 'preact/hooks';
import { ChoiceDialog } from '../controls/ChoicePicker';
import { CommandClient, errorText } from '../lib/client';
import { ClientApps } from '../lib/clients';
import type { Translate } from '../lib/i18n';
import { useLanguage } from '../lib/language';
import type { ChoiceOption } from '../lib/picker';
import { openWebPage, WebPages, type WebPageName } from '../lib/web';
import { useShell } from './context';
import { queueIntent } from './intents';
import type { DialogName } from './keys';
import { isScreenId, ScreenList, type ScreenId } from './screens';
import { showToast } from './toasts';

export type SellingState = 'off' | 'on' | 'paused';

/** The selling state from sell_status: running and paused, running, or neither. */
export function sellingState(answer: unknown): SellingState {
  const raw = (typeof answer === 'object' && answer !== null ? answer : {}) as { running?: unknown; settings?: { paused?: unknown } };
  if (raw.running !== true) return 'off';
  return raw.settings?.paused === true ? 'paused' : 'on';
}

const WEB: readonly [WebPageName, string, string][] = [
  ['topUp', 'palette.topUp', 'top up nap tien wallet vi'],
  ['plans', 'palette.plans', 'plan goi subscription'],
  ['usage', 'palette.usage', 'usage su dung'],
  ['supplier', 'palette.supplier', 'supplier nha cung cap'],
];

/** The palette's entries; `updates` is false in a build without updates, which offers no check. */
export function paletteEntries(t: Translate, selling: SellingState, updates = true): ChoiceOption[] {
  const tabs = t('palette.groups.tabs');
  const tools = t('palette.groups.tools');
  const actions = t('palette.groups.actions');
  const web = t('palette.groups.web');
  const entries: ChoiceOption[] = ScreenList.map((id, i) => ({ value: `tab:${id}`, label: t(`nav.${id}`), group: tabs, detail: String(i + 1) }));
  entries.push({ value: 'tool:antigravity', label: 'Antigravity', logo: 'antigravity', group: tools });
  for (const app of ClientApps) entries.push({ value: `tool:${app.id}`, label: app.label, logo: app.id, group: tools, keywords: app.id });
  const action = (value: string, key: string, keywords?: string) => entries.push({ value, label: t(key), group: actions, keywords });
  action('apply', 'palette.apply', 'apply ap dung setup cai');
  action('check', 'palette.check', 'check kiem tra health');
  if (selling === 'off') action('sell:open', 'palette.sellStart', 'sell ban token tunnel');
  if (selling === 'paused') action('sell:resume', 'palette.sellResume', 'sell ban token');
  if (selling === 'on') action('sell:pause', 'palette.sellPause', 'sell ban token');
  if (selling !== 'off') action('sell:stop', 'palette.sellStop', 'sell ban token stop dung');
  if (updates) action('updates', 'palette.updates', 'update cap nhat version');
  action('refresh', 'palette.refresh', 'refresh reload lam moi');
  action('whats_new', 'more.whatsNew');
  action('diagnostics', 'more.diagnostics', 'support ho tro log');
  for (const [name, key, keywords] of WEB) entries.push({ value: `web:${name}`, label: t(key), group: web, keywords });
  return entries;
}

export function CommandPalette({ open, onClose, onScreen }: { open: boolean; onClose: () => void; onScreen: (id: ScreenId) => void }) {
  const { t, language } = useLanguage();
  const { openDialog, updates } = useShell();
  const [selling, setSelling] = useState<SellingState>('off');

  useEffect(() => {
    if (!open) return undefined;
    let current = true;
    CommandClient.sellStatus().then(
      (answer) => current && setSelling(sellingState(answer)),
      () => current && setSelling('off'),
    );
    return () => {
      current = false;
    };
  }, [open]);

  const sell = (call: () => Promise<unknown>, done: string) => {
    call().then(
      () => {
        showToast({ text: t(done), tone: 'success' });
        dispatchEvent(new CustomEvent('tva:sell-changed'));
      },
      (e: unknown) => showToast({ text: errorText(e), tone: 'error' }),
    );
  };

  const choose = (value: string) => {
    onClose();
    const [head, ...rest] = value.split(':');
    const tail = rest.join(':');
    if (head === 'tab' && isScreenId(tail)) onScreen(tail);
    else if (head === 'tool') {
      queueIntent({ kind: 'tool', tool: tail });
      onScreen('connect');
    } else if (value === 'apply' || value === 'check') {
      queueIntent({ kind: value });
      onScreen('connect');
    } else if (value === 'sell:open') onScreen('sell');
    else if (value === 'sell:stop') sell(() => CommandClient.sellStop(), 'palette.sellStopped');
    else if (value === 'sell:pause') sell(() => CommandClient.sellPause(true), 'palette.sellPaused');
    else if (value === 'sell:resume') sell(() => CommandClient.sellPause(false), 'palette.sellResumed');
    else if (value === 'updates' || value === 'whats_new' || value === 'diagnostics') openDialog(value as DialogName);
    else if (value === 'refresh') dispatchEvent(new CustomEvent('tva:refresh'));
    else if (head === 'web' && tail in WebPages) openWebPage(WebPages[tail as WebPageName], language).catch(() => undefined);
  };

  return (
    <ChoiceDialog
      open={open}
      onClose={onClose}
      options={open ? paletteEntries(t, selling, updates?.phase !== 'unavailable') : []}
      title={t('palette.title')}
      description={t('palette.hint')}
      searchHint={t('palette.search')}
      value={null}
      onChoose={choose}
    />
  );
}
