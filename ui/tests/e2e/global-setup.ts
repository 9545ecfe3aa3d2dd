// One Chromium and one page server for the whole browser test run; each test opens its own
// browser context, so storage never leaks from one test into another.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import type { TestProject } from 'vitest/node';
import { servePage } from './server';

const UI = fileURLToPath(new URL('../..', import.meta.url));
const DIST = join(UI, 'dist');
const CHROMIUM = process.env.TVA_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Every browser context is a window of its own, and this Chromium gives each window an
// address bar whose suggestion popup is a page of its own, loaded in a renderer of its own:
// as much work again as the test's page, for nothing the tests look at. The popup's two
// features go off, added to the features that Playwright itself turns off: Chromium reads
// only the last --disable-features, so the list is read from a first launch and given whole.
const UNUSED_FEATURES = ['WebUIOmniboxPopup', 'WebUIOmniboxAimPopup'];

async function launchBrowser() {
  const probe = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const theirs = probe.process().spawnargs.find((arg) => arg.startsWith('--disable-features='));
  await probe.close();
  const features = [...(theirs ? theirs.slice('--disable-features='.length).split(',') : []), ...UNUSED_FEATURES];
  return chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    ignoreDefaultArgs: theirs ? [theirs] : [],
    args: [...CHROMIUM_ARGS, `--disable-features=${features.join(',')}`],
  });
}

declare module 'vitest' {
  export interface ProvidedContext {
    browserEndpoint: string;
    pageOrigin: string;
    harnessOrigin: string;
  }
}

export default async function setup(project: TestProject) {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error('ui/dist is missing: run `npm run build` first');
  }
  if (!existsSync(CHROMIUM)) {
    throw new Error(`no Chromium at ${CHROMIUM} (set TVA_CHROMIUM)`);
  }
  const harness = join(UI, 'test-results', 'harness');
  if (!existsSync(join(harness, 'index.html'))) {
    throw new Error('the control harness is missing: run `npm run test:e2e`');
  }
  const server = await servePage(DIST);
  const harnessServer = await servePage(harness);
  const browser = await launchBrowser();
  project.provide('browserEndpoint', browser.wsEndpoint());
  project.provide('pageOrigin', server.origin);
  project.provide('harnessOrigin', harnessServer.origin);
  return async () => {
    await browser.close();
    await server.close();
    await harnessServer.close();
  };
}
