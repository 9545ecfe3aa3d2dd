// The shell: screens and their memory, shortcuts, program actions, the update-required
// screen, the release notes, the More menu and the tray lines.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { APP_INFO, IDLE_UPDATES, answer, callsOf, emit, emitWhenHeard, failNext, hold, openPage, release, useBrowser, type Setup } from './support';

useBrowser();

const UUID = '0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b';
const ENGLISH = { 'tva.lang': 'en' };
// The quick search and, from 960 px, the Connect screen list Qwen Code, whose logo has no
// picture: the page shows the neutral mark after the failed load.
const MISSING_LOGO = /Failed to load resource.*404/;
const SCREEN_TITLES = { overview: 'Overview', connect: 'Connect', activity: 'Activity', sell: 'Sell tokens', settings: 'Settings' };

async function signedIn(setup: Setup = {}, os = 'linux'): Promise<Page> {
  const page = await openPage({
    ...setup,
    storage: { ...ENGLISH, ...setup.storage },
    answers: { app_info: { ...APP_INFO, signed_in: true, os }, ...setup.answers },
  });
  await page.locator('[data-view="signed-in"]').waitFor();
  return page;
}

/** The screen shown: its id, from the panel. */
const shownScreen = (page: Page) => page.locator('[data-screen]').getAttribute('data-screen');
const refreshCount = (page: Page) => page.locator('[data-refresh]').getAttribute('data-refresh');
const dialogTitle = (page: Page) => page.getByRole('dialog').locator('h2').textContent();

describe('screens', () => {
  it.each([
    [{}, 'connect'],
    [{ 'tva.choice.tab': 'nowhere' }, 'connect'],
    [{ 'tva.choice.tab': 'activity' }, 'activity'],
  ])('with %j stored the first screen is %s', async (storage, screen) => {
    const page = await signedIn({ storage });
    expect(await shownScreen(page)).toBe(screen);
    expect(await page.getByRole('button', { name: SCREEN_TITLES[screen as 'connect'], exact: true }).getAttribute('aria-current')).toBe('page');
  });

  it('switches by the bottom bar, remembers the screen, and shows each one’s title', async () => {
    const page = await signedIn();
    for (const [id, title] of Object.entries(SCREEN_TITLES)) {
      await page.getByRole('navigation').getByRole('button', { name: title }).click();
      await page.getByRole('heading', { name: title, exact: true }).waitFor();
      expect(await page.locator('.top-title').textContent()).toBe(title);
      expect(await page.evaluate(() => localStorage.getItem('tva.choice.tab'))).toBe(id);
    }
    await page.reload();
    await page.locator('[data-view="signed-in"]').waitFor();
    expect(await shownScreen(page)).toBe('settings');
  });

  it('opens each screen at its top, whatever the previous one was scrolled to', async () => {
    const page = await signedIn({ viewport: { width: 480, height: 320 }, expectedConsole: MISSING_LOGO });
    const area = page.locator('.screen-area');
    const nav = page.getByRole('navigation');
    await nav.getByRole('button', { name: SCREEN_TITLES.settings }).click();
    await page.getByRole('heading', { name: SCREEN_TITLES.settings, exact: true }).waitFor();
    await area.evaluate((el) => el.scrollTo(0, 200));
    expect(await area.evaluate((el) => el.scrollTop)).toBeGreaterThan(100);
    for (const id of ['connect', 'overview', 'settings'] as const) {
      await nav.getByRole('button', { name: SCREEN_TITLES[id] }).click();
      await page.getByRole('heading', { name: SCREEN_TITLES[id], exact: true }).waitFor();
      expect(await area.evaluate((el) => el.scrollTop), id).toBe(0);
      await area.evaluate((el) => el.scrollTo(0, 200));
    }
  });

  it('has a sidebar with the quick search button from 720 px of width', async () => {
    const page = await signedIn({ viewport: { width: 1024, height: 768 }, expectedConsole: MISSING_LOGO });
    await page.locator('.sidebar').getByRole('button', { name: 'Activity' }).click();
    expect(await shownScreen(page)).toBe('activity');
    await page.getByRole('button', { name: /Quick search/ }).click();
    expect(await dialogTitle(page)).toBe('Quick search');
    expect(await page.locator('.palette-button kbd').textContent()).toBe('Ctrl K');
  });

  /** The number of lines each piece of text in an element takes. */
  const textLines = (page: Page, selector: string) =>
    page.locator(selector).evaluate((el) => {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const lines: number[] = [];
      for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        lines.push(new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size);
      }
      return lines;
    });

  it.each([
    ['en', 720],
    ['vi', 720],
    ['en', 1280],
  ])('keeps the quick search button on one line (%s, %i px)', async (lang, width) => {
    const page = await signedIn({ viewport: { width, height: 768 }, storage: { 'tva.lang': lang }, expectedConsole: MISSING_LOGO });
    // The label and the key hint, each on one line and side by side.
    expect(await textLines(page, '.palette-button')).toEqual([1, 1]);
    const [label, keys] = await page.locator('.palette-button > *').evaluateAll((els) => els.map((e) => e.getBoundingClientRect()));
    expect(keys.left).toBeGreaterThanOrEqual(label.right);
    expect(await page.locator('.palette-button > span').evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
  });
});

describe('theme', () => {
  it('applies the stored theme, tells the program once, and follows the system while it is "system"', async () => {
    const page = await openPage({ storage: ENGLISH, colorScheme: 'light' });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    const mode = () => page.evaluate(() => [document.documentElement.className, document.documentElement.style.colorScheme]);
    expect(await mode()).toEqual(['light', 'light']);
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(mode).toEqual(['dark', 'dark']);
    expect(await callsOf(page, 'set_theme')).toEqual([{ theme: 'system' }]);

    const fixed = await openPage({ storage: { ...ENGLISH, 'tva.theme': 'light' }, colorScheme: 'dark' });
    await fixed.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    expect(await fixed.evaluate(() => document.documentElement.className)).toBe('light');
    await fixed.emulateMedia({ colorScheme: 'light' });
    await fixed.emulateMedia({ colorScheme: 'dark' });
    expect(await fixed.evaluate(() => document.documentElement.className)).toBe('light');
    expect(await callsOf(fixed, 'set_theme')).toEqual([{ theme: 'light' }]);
  });
});

describe('shortcuts', () => {
  it('switch screens, refresh and open the palette on Linux', async () => {
    const page = await signedIn({ expectedConsole: MISSING_LOGO });
    await page.evaluate(() => Object.assign(window, { stillHere: true }));
    const steps: [string, string, string][] = [
      ['Control+3', 'activity', '0'],
      ['Control+,', 'settings', '0'],
      ['Control+1', 'overview', '0'],
      ['Control+Alt+2', 'overview', '0'],
      ['Control+6', 'overview', '0'],
      ['F5', 'overview', '1'],
      ['Control+r', 'overview', '2'],
      ['Control+Shift+R', 'overview', '3'],
      ['Control+Alt+r', 'overview', '3'],
    ];
    for (const [keys, screen, refreshes] of steps) {
      await page.keyboard.press(keys);
      await expect.poll(() => shownScreen(page), { message: keys }).toBe(screen);
      expect(await refreshCount(page), keys).toBe(refreshes);
    }
    // F5 and Ctrl+R were taken by the page, not by the browser.
    expect(await page.evaluate(() => (window as unknown as { stillHere?: boolean }).stillHere)).toBe(true);

    await page.keyboard.press('Control+Shift+K');
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.keyboard.press('Control+k');
    expect(await dialogTitle(page)).toBe('Quick search');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
  });

  it('on macOS take only Cmd+K, and there is no More menu', async () => {
    const page = await signedIn({ expectedConsole: MISSING_LOGO }, 'macos');
    for (const keys of ['Control+3', 'Control+,', 'F5', 'Control+r', 'Control+k']) {
      await page.keyboard.press(keys);
    }
    expect(await shownScreen(page)).toBe('connect');
    expect(await refreshCount(page)).toBe('0');
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.keyboard.press('Meta+k');
    expect(await dialogTitle(page)).toBe('Quick search');
    expect(await page.locator('.more-menu').getByRole('button', { name: 'More' }).count()).toBe(0);
  });

  it('do not open the palette while signed out', async () => {
    const page = await openPage({ storage: ENGLISH });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    await page.keyboard.press('Control+k');
    await page.keyboard.press('Control+3');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.tab'))).toBe('activity');
  });
});

describe('program actions', () => {
  it('switch screens, refresh and open dialogs; unknown or malformed ones change nothing', async () => {
    const page = await signedIn();
    const act = (action: string) => emitWhenHeard(page, 'app://action', action);

    await act('tab:activity');
    await expect.poll(() => shownScreen(page)).toBe('activity');
    for (const nothing of ['tab:nowhere', 'tab:', `sell:${UUID.toUpperCase()}`, 'sell:not-a-uuid', 'profile:abc', 'bogus']) {
      await act(nothing);
    }
    await page.evaluate(() => dispatchEvent(new CustomEvent('tva:open-tab', { detail: 'nowhere' })));
    await act('refresh');
    await expect.poll(() => refreshCount(page)).toBe('1');
    expect(await shownScreen(page)).toBe('activity');
    expect(await callsOf(page, 'take_pending_action')).toHaveLength(1);

    await page.evaluate(() => dispatchEvent(new CustomEvent('tva:open-tab', { detail: 'overview' })));
    await page.evaluate(() => dispatchEvent(new CustomEvent('tva:refresh')));
    await expect.poll(() => refreshCount(page)).toBe('2');
    expect(await shownScreen(page)).toBe('overview');

    for (const [action, title] of [
      ['check_updates', 'Software Update'],
      ['whats_new', "What's new in 1.3.9"],
      ['diagnostics', 'Diagnostic report'],
      ['ask_close', 'Closing the window'],
    ]) {
      await act(action);
      await expect.poll(() => dialogTitle(page), { message: action }).toBe(title);
      await page.keyboard.press('Escape');
      await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    }
  });

  it('opens the Sell screen for a "sell:" action with a lower-case id, clearing the kept action', async () => {
    const page = await signedIn();
    await emitWhenHeard(page, 'app://action', `sell:${UUID}`);
    await expect.poll(() => shownScreen(page)).toBe('sell');
    expect(await callsOf(page, 'take_pending_action')).toHaveLength(2);
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.tab'))).toBe('sell');
  });

  it('takes a kept "sell:" action at sign-in', async () => {
    const page = await signedIn({ answers: { take_pending_action: `sell:${UUID}` } });
    await expect.poll(() => shownScreen(page)).toBe('sell');
  });

  it('opens the palette asked for while signed out right after the next sign-in', async () => {
    const page = await openPage({ storage: ENGLISH, expectedConsole: MISSING_LOGO });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    await emitWhenHeard(page, 'app://action', 'palette');
    expect(await page.getByRole('dialog').count()).toBe(0);
    await answer(page, 'app_info', { ...APP_INFO, signed_in: true });
    await emitWhenHeard(page, 'auth://changed', { status: 'signed_in', error: null });
    await page.locator('[data-view="signed-in"]').waitFor();
    expect(await dialogTitle(page)).toBe('Quick search');
  });
});

describe('the close question', () => {
  const question = (page: Page) => page.getByRole('dialog', { name: 'Closing the window' });
  const focusedText = (page: Page) => page.evaluate(() => document.activeElement?.textContent);

  it.each([
    ['Keep running', true, 'linux', 'the system tray'],
    ['Quit', false, 'macos', 'the menu bar'],
  ])('"%s" stores background %s first, then closes the dialog and the window (%s: %s)', async (button, background, os, place) => {
    const page = await signedIn({ answers: { set_background: { autostart: false, background }, close_window: null } }, os);
    await emitWhenHeard(page, 'app://action', 'ask_close');
    const dialog = question(page);
    await dialog.getByText(`TOLVARA Connect can keep running in ${place}, so it updates itself`).waitFor();
    await dialog.getByText('You can change this in Settings.').waitFor();
    expect(await focusedText(page)).toBe('Keep running');

    await hold(page, 'set_background');
    await dialog.getByRole('button', { name: button }).click();
    await expect.poll(() => callsOf(page, 'set_background')).toEqual([{ background }]);
    // While the answer is stored: both buttons off, the pressed one busy, no dismissing.
    expect(await dialog.getByRole('button', { name: button }).getAttribute('aria-busy')).toBe('true');
    expect(await dialog.getByRole('button', { name: 'Quit' }).isDisabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Keep running' }).isDisabled()).toBe(true);
    await dialog.press('Escape');
    expect(await dialog.count()).toBe(1);
    expect(await callsOf(page, 'close_window')).toEqual([]);

    expect(await release(page, 'set_background')).toBe(1);
    await expect.poll(() => callsOf(page, 'close_window')).toEqual([{}]);
    expect(await dialog.count()).toBe(0);
    expect((await callsOf(page, 'set_background')).length).toBe(1);
  });

  it('shows a failure to store the answer in the dialog and closes nothing', async () => {
    const page = await signedIn({
      answers: { set_background: { autostart: false, background: false }, close_window: null },
      failures: { set_background: [{ kind: 'other', status: null, code: null, message: 'prefs.json: no space left on device' }] },
    });
    await emitWhenHeard(page, 'app://action', 'ask_close');
    const dialog = question(page);
    await dialog.getByRole('button', { name: 'Keep running' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'prefs.json: no space left on device' }).waitFor();
    expect(await dialog.getByRole('button', { name: 'Keep running' }).isEnabled()).toBe(true);
    expect(await callsOf(page, 'close_window')).toEqual([]);

    await dialog.getByRole('button', { name: 'Quit' }).click();
    await expect.poll(() => callsOf(page, 'close_window')).toEqual([{}]);
    expect(await callsOf(page, 'set_background')).toEqual([{ background: true }, { background: false }]);
    expect(await dialog.count()).toBe(0);
  });
});

describe('the update-required screen', () => {
  const REQUIRED = { ...IDLE_UPDATES, required: true, phase: 'downloading', version: '1.4.0', downloaded: 1048576, total: 4194304 };

  it.each([false, true])('replaces every view (signed in: %s), and dialogs still open over it', async (isSignedIn) => {
    const page = await openPage({
      storage: ENGLISH,
      answers: { app_info: { ...APP_INFO, signed_in: isSignedIn }, updates_status: REQUIRED, open_web: null },
    });
    await page.getByRole('heading', { name: 'Update to continue' }).waitFor();
    await page.getByText('Version 1.3.9 is no longer supported. Version 1.4.0 is downloading…').waitFor();
    expect(await page.locator('.progress').textContent()).toBe('1 MB / 4 MB');
    expect(await page.locator('[data-view="sign-in"], [data-view="signed-in"]').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Restart to update' }).count()).toBe(0);

    await emitWhenHeard(page, 'app://action', 'ask_close');
    expect(await dialogTitle(page)).toBe('Closing the window');
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Download from the website' }).click();
    await expect.poll(() => callsOf(page, 'open_web')).toEqual([{ path: '/en/dashboard/connect' }]);
  });

  it('follows "updates://status": restart when ready, a failed install keeps its text', async () => {
    const page = await openPage({ storage: ENGLISH, answers: { updates_install: null } });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    await emitWhenHeard(page, 'updates://status', { ...REQUIRED, phase: 'ready', downloaded: 4194304 });
    await page.getByText('Version 1.3.9 is no longer supported. Restart to install 1.4.0.').waitFor();
    expect(await page.locator('.progress').count()).toBe(0);

    await failNext(page, 'updates_install', { kind: 'other', status: null, code: null, message: 'the package is damaged' });
    await page.getByRole('button', { name: 'Restart to update' }).click();
    await page.getByRole('alert').filter({ hasText: 'The update could not be installed: the package is damaged. Download it from the website instead.' }).waitFor();
    expect(await page.getByRole('button', { name: 'Restart to update' }).isEnabled()).toBe(true);
    await page.getByRole('button', { name: 'Restart to update' }).click();
    await expect.poll(() => callsOf(page, 'updates_install')).toHaveLength(2);
    await expect.poll(() => page.getByRole('button', { name: 'Restart to update' }).getAttribute('aria-busy')).toBe('true');

    await emit(page, 'updates://status', { ...REQUIRED, phase: 'error', error: 'no space left' });
    await page.getByRole('alert').filter({ hasText: 'The update could not be installed: no space left.' }).waitFor();

    await emit(page, 'updates://status', { ...REQUIRED, required: false });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
  });

  it('names the file an earlier update left aside while downloading and when ready', async () => {
    const aside = { left_aside: ['/opt/tolvara/.tolvara-connect.moved-aside'] };
    const page = await openPage({ storage: ENGLISH, answers: { updates_status: { ...REQUIRED, ...aside } } });
    const note = page.getByText('An earlier update left this beside the app; remove it if you do not need it: /opt/tolvara/.tolvara-connect.moved-aside');
    await page.getByText('Version 1.3.9 is no longer supported. Version 1.4.0 is downloading…').waitFor();
    await note.waitFor();
    await emitWhenHeard(page, 'updates://status', { ...REQUIRED, phase: 'ready', downloaded: 4194304, ...aside });
    await page.getByText('Version 1.3.9 is no longer supported. Restart to install 1.4.0.').waitFor();
    expect(await note.count()).toBe(1);
    expect(await page.getByRole('alert').count()).toBe(0);
  });
});

describe("what's new", () => {
  it('opens once after the version changed, with the notes in the page language', async () => {
    const page = await openPage({ storage: { ...ENGLISH, 'tva.choice.seen_version': '1.3.8' } });
    await expect.poll(() => dialogTitle(page)).toBe("What's new in 1.3.9");
    const notes = await page.locator('.release-notes').textContent();
    expect(notes).toMatch(/^- Fixed the sign-in code box/);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Close');
    // The focus stays inside the dialog.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Close');
    await page.getByRole('button', { name: 'Close' }).click();
    expect(await page.evaluate(() => localStorage.getItem('tva.choice.seen_version'))).toBe('1.3.9');

    await page.reload();
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  it.each([
    [{}, '1.3.9'],
    [{ 'tva.choice.seen_version': '1.3.9' }, '1.3.9'],
    [{ 'tva.choice.seen_version': '1.3.9' }, '9.9.9-test'],
  ])('stays closed with %j and the program at %s', async (storage, version) => {
    const page = await openPage({
      storage: { ...ENGLISH, ...storage },
      answers: { app_info: { ...APP_INFO, version }, updates_status: { ...IDLE_UPDATES, current: version } },
    });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tva.choice.seen_version'))).toBe(version);
    expect(await page.getByRole('dialog').count()).toBe(0);
    if (version !== '1.3.9') {
      await emitWhenHeard(page, 'app://action', 'whats_new');
      await page.getByText('This version has no release notes.').waitFor();
    }
  });
});

describe('the More menu', () => {
  it('is driven from the keyboard and runs the chosen item', async () => {
    const page = await signedIn({ answers: { open_web: null, open_logs: null } });
    const more = page.locator('.more-menu').getByRole('button', { name: 'More' });
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    await more.click();
    expect(await focused()).toBe('Check for Updates…');
    for (const [key, item] of [
      ['ArrowUp', 'Quit TOLVARA Connect'],
      ['ArrowDown', 'Check for Updates…'],
      ['ArrowDown', "What's New"],
      ['End', 'Quit TOLVARA Connect'],
      ['Home', 'Check for Updates…'],
    ]) {
      await page.keyboard.press(key);
      expect(await focused(), key).toBe(item);
    }
    await page.keyboard.press('Escape');
    expect(await page.getByRole('menu').count()).toBe(0);
    expect(await focused()).toBe('⋯');

    await more.click();
    await page.getByRole('menuitem', { name: 'Guides' }).click();
    await more.click();
    await page.getByRole('menuitem', { name: 'Open the log folder' }).click();
    await expect.poll(() => callsOf(page, 'open_logs')).toEqual([{}]);
    expect(await callsOf(page, 'open_web')).toEqual([{ path: '/en/dashboard/docs' }]);

    // A dialog opened from the menu gives the focus back to the menu button.
    await more.click();
    await page.getByRole('menuitem', { name: "What's New" }).click();
    expect(await dialogTitle(page)).toBe("What's new in 1.3.9");
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect(await focused()).toBe('⋯');

    await more.click();
    await page.getByRole('menu').waitFor();
    await page.mouse.click(200, 400);
    expect(await page.getByRole('menu').count()).toBe(0);
  });
});

describe('a build without updates', () => {
  it.each([
    ['idle', true],
    ['unavailable', false],
  ])('with the update phase %s offers a check in the More menu and the quick search: %s', async (phase, offered) => {
    const page = await signedIn({ answers: { updates_status: { ...IDLE_UPDATES, phase } }, expectedConsole: MISSING_LOGO });
    await page.locator('.more-menu').getByRole('button', { name: 'More' }).click();
    const items = () => page.getByRole('menu').getByRole('menuitem').allTextContents();
    await expect.poll(items).toEqual([
      ...(offered ? ['Check for Updates…'] : []),
      "What's New",
      'Diagnostic Report…',
      'Guides',
      'Open the log folder',
      'Quit TOLVARA Connect',
    ]);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+k');
    expect(await dialogTitle(page)).toBe('Quick search');
    await page.getByRole('option', { name: 'Refresh' }).waitFor();
    expect(await page.getByRole('option', { name: 'Check for updates' }).count()).toBe(offered ? 1 : 0);
  });
});

describe('a session the service ended', () => {
  const FAILURES = {
    signed_out: { kind: 'signed_out', status: 401, code: null, message: 'Your session has ended. Sign in again.' },
    network: { kind: 'network', status: null, code: null, message: 'error sending request' },
  };

  it.each([
    ['the account language', 'signed_out', 'sign-in', {}, 0],
    ['the tray lines', 'signed_out', 'sign-in', ENGLISH, 15_000],
    ['the account language', 'network', 'signed-in', {}, 0],
    ['the tray lines', 'network', 'signed-in', ENGLISH, 15_000],
  ] as const)('the summary for %s failing as %s leads to the %s view', async (_what, kind, view, storage, wait) => {
    const page = await openPage({
      // The get-started card, which asks for the summary too, is done.
      storage: { 'tva.account_lang': 'en', 'tva.choice.onboarding.done': '1', ...storage },
      answers: { app_info: { ...APP_INFO, signed_in: true }, summary: {}, detect_tools: [], keys_list: [] },
      failures: { summary: [FAILURES[kind]] },
      // Held, so that the failure cannot end the signed-in view before the test has seen it.
      holds: ['summary'],
      clock: true,
    });
    await page.locator('[data-view="signed-in"]').waitFor();
    await page.clock.fastForward(wait);
    await expect.poll(() => callsOf(page, 'summary')).toHaveLength(1);
    expect(await release(page, 'summary')).toBe(1);
    // The failure's answer arrives within this time.
    await page.clock.runFor(1_000);
    await page.locator(`[data-view="${view}"]`).waitFor();
    expect(await page.locator('[data-view="sign-in"], [data-view="signed-in"]').count()).toBe(1);
    expect(await page.getByRole('alert').count()).toBe(0);
  });
});

describe('tray lines', () => {
  it('are cleared while signed out and follow the account while signed in', async () => {
    const page = await signedIn({
      answers: {
        summary: { wallets: [{ currency: 'USD', balance: '12.5' }], currency: { default: 'USD' }, usage: [{ key: '24h', requests: 42 }] },
      },
      failures: { detect_tools: [{ kind: 'other', status: null, code: null, message: 'scan failed' }] },
      clock: true,
    });
    // A page loaded while signed in leaves the lines the tray has (a page before it may have
    // set them) until it has its own.
    expect(await callsOf(page, 'tray_status')).toEqual([]);
    await page.clock.fastForward(15_000);
    await expect.poll(() => callsOf(page, 'tray_status')).toEqual([{ lines: ['Balance: $12.50', 'Requests, last 24 hours: 42'] }]);
    await answer(page, 'detect_tools', [{ id: 'claude-code', cli: '/usr/bin/claude', connection: 'tolvara' }]);
    await page.clock.fastForward(300_000);
    await expect.poll(async () => (await callsOf(page, 'tray_status')).length).toBe(2);
    expect((await callsOf(page, 'tray_status'))[1]).toEqual({ lines: ['Balance: $12.50', 'Requests, last 24 hours: 42', 'Tools on TOLVARA: 1 of 1'] });

    await emitWhenHeard(page, 'auth://changed', { status: 'signed_out', error: null });
    await expect.poll(async () => (await callsOf(page, 'tray_status')).at(-1)).toEqual({ lines: [] });
  });
});
