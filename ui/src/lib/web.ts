// Pages of the service's web site, opened by name. Dashboard and account pages go through a
// one-time sign-in hand-off so that the browser arrives signed in.

import { CommandClient } from './client';

export const WebPages = {
  topUp: '/dashboard/billing',
  plans: '/dashboard/billing/plans',
  usage: '/dashboard/usage',
  supplier: '/dashboard/supplier',
  security: '/dashboard/account/security',
  devices: '/dashboard/account/devices',
  agentSessions: '/dashboard/agent/sessions',
  account: '/dashboard/account',
  payout: '/dashboard/commission?payout=account&return=supplier',
} as const;

export type WebPageName = keyof typeof WebPages;

const HANDOFF_BASE = /^\/(dashboard|account)(\/[A-Za-z0-9\-_./%]*)?$/;
const HANDOFF_CHARS = /^[A-Za-z0-9\-_./?=&%]*$/;

/** Whether a site path may be opened through the sign-in hand-off. */
export function usesHandoff(path: string): boolean {
  const base = path.split(/[?#]/, 1)[0];
  return HANDOFF_BASE.test(base) && !path.includes('..') && !path.includes('//') && HANDOFF_CHARS.test(path);
}

export async function openWebPage(path: string, language: string): Promise<void> {
  if (usesHandoff(path)) {
    try {
      await CommandClient.webHandoff(path);
      return;
    } catch {
      // fall back to the plain page
    }
  }
  await CommandClient.openWeb(`/${language}${path}`);
}
