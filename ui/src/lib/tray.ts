// The status lines the page hands to the tray (`tray_status`).

import { formatMoney, formatNumber } from './format';
import { translate } from './i18n';
import { usageWindow, type AccountSummary } from './summary';

/** The parts of a tool's status that the tray lines read. */
export interface TrayTool {
  cli?: unknown;
  desktop_app?: unknown;
  connection?: unknown;
}

function found(tool: TrayTool): boolean {
  return Boolean(tool.cli) || Boolean(tool.desktop_app) || (tool.connection !== 'none' && tool.connection != null);
}

export function trayLines(summary: AccountSummary, language: string, tools?: readonly TrayTool[] | null): string[] {
  const wallet = summary.wallets[0];
  const amount = wallet
    ? formatMoney(wallet.balance, wallet.currency, language, summary)
    : formatMoney(0, summary.currency.default, language, summary);
  const lines = [
    translate(language, 'tray.balance', { amount }),
    translate(language, 'tray.requests', { count: formatNumber(usageWindow(summary, '24h').requests, language) }),
  ];
  if (Array.isArray(tools)) {
    const present = tools.filter((t) => t && typeof t === 'object' && found(t));
    if (present.length > 0) {
      const connected = present.filter((t) => t.connection === 'tolvara').length;
      lines.push(translate(language, 'tray.tools', { connected, found: present.length }));
    }
  }
  return lines;
}
