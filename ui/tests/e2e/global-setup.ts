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
  const browser = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  project.provide('browserEndpoint', browser.wsEndpoint());
  project.provide('pageOrigin', server.origin);
  project.provide('harnessOrigin', harnessServer.origin);
  return async () => {
    await browser.close();
    await server.close();
    await harnessServer.close();
  };
}
