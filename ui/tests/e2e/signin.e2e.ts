// Start-up and the sign-in screen against the stand-in shell.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { APP_INFO, answer, callsOf, documentLanguage, emit, emitWhenHeard, failNext, listenerCount, openPage, useBrowser } from './support';

useBrowser();

const ENGLISH = { 'tva.lang': 'en' };

async function waiting(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Sign in with the browser' }).click();
  await page.getByText('Waiting for you to allow it in the browser…').waitFor();
}

const codeBox = (page: Page) => page.getByLabel("App didn't open? Enter the code the page shows");
const submitButton = (page: Page) => page.getByRole('button', { name: 'Sign in', exact: true });

describe('start-up', () => {
  it('boots signed out into the sign-in screen, then follows sign-in and sign-out', async () => {
    const page = await openPage({ answers: { summary: { user: { locale: 'en-US' } } } });
    await page.getByRole('heading', { name: 'Đăng nhập TOLVARA Connect' }).waitFor();
    expect(await documentLanguage(page)).toBe('vi');
    expect(await callsOf(page, 'app_info')).toEqual([{ lang: 'vi' }]);
    await expect.poll(() => callsOf(page, 'tray_status')).toEqual([{ lines: [] }]);
    expect(await callsOf(page, 'updates_status')).toEqual([{}]);

    await answer(page, 'app_info', { ...APP_INFO, signed_in: true });
    await emitWhenHeard(page, 'auth://changed', { status: 'signed_in', error: null }, 2);
    // Signed in without a language of the user's own: the account's language is taken.
    await page.getByRole('heading', { name: 'Connect', exact: true }).waitFor();
    expect(await callsOf(page, 'app_info')).toEqual([{ lang: 'vi' }, { lang: 'vi' }]);
    expect(await callsOf(page, 'set_language')).toEqual([{ lang: 'en' }]);
    expect(await documentLanguage(page)).toBe('en');
    expect(await page.evaluate(() => [localStorage.getItem('tva.account_lang'), localStorage.getItem('tva.lang')])).toEqual(['en', null]);
    expect(await callsOf(page, 'take_pending_action')).toEqual([{}]);

    // The sign-in screen's own listener went with it; the shell's stays.
    await expect.poll(() => listenerCount(page, 'auth://changed')).toBe(1);
    await emit(page, 'auth://changed', { status: 'signed_out', error: null });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    await expect.poll(() => callsOf(page, 'tray_status')).toEqual([{ lines: [] }, { lines: [] }]);
  });

  it('shows a failed start with its error text and tries again', async () => {
    const page = await openPage({
      failures: { app_info: [{ kind: 'network', status: null, code: null, message: 'the service cannot be reached' }] },
      storage: ENGLISH,
    });
    await page.getByRole('alert').filter({ hasText: 'the service cannot be reached' }).waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    expect(await callsOf(page, 'app_info')).toEqual([{ lang: 'en' }, { lang: 'en' }]);
  });

  it('keeps the language the user chose: stored, told to the program, never replaced by the account’s', async () => {
    const page = await openPage({
      storage: { 'tva.account_lang': 'en', 'tva.choice.onboarding.done': '1' },
      answers: { summary: { user: { locale: 'en' } } },
    });
    await page.getByRole('heading', { name: 'Sign in to TOLVARA Connect' }).waitFor();
    expect(await callsOf(page, 'app_info')).toEqual([{ lang: 'en' }]);
    expect(await page.getByRole('button', { name: 'English' }).getAttribute('aria-pressed')).toBe('true');

    await page.getByRole('group', { name: 'Language' }).getByRole('button', { name: 'Tiếng Việt' }).click();
    await page.getByRole('heading', { name: 'Đăng nhập TOLVARA Connect' }).waitFor();
    expect(await documentLanguage(page)).toBe('vi');
    expect(await page.evaluate(() => localStorage.getItem('tva.lang'))).toBe('vi');
    await expect.poll(() => callsOf(page, 'set_language')).toEqual([{ lang: 'vi' }]);

    await answer(page, 'app_info', { ...APP_INFO, signed_in: true });
    await emitWhenHeard(page, 'auth://changed', { status: 'signed_in', error: null }, 2);
    await page.getByRole('heading', { name: 'Kết nối' }).waitFor();
    expect(await callsOf(page, 'summary')).toEqual([]);
    expect(await callsOf(page, 'set_language')).toEqual([{ lang: 'vi' }]);

    await page.reload();
    await page.getByRole('heading', { name: 'Đăng nhập TOLVARA Connect' }).waitFor();
    expect(await callsOf(page, 'app_info')).toEqual([{ lang: 'vi' }]);
  });
});

describe('the sign-in screen', () => {
  it('starts the browser sign-in in the page language, and reports a start that fails', async () => {
    const page = await openPage({ storage: ENGLISH });
    await failNext(page, 'auth_start', { kind: 'network', status: null, code: null, message: 'offline' });
    await page.getByRole('button', { name: 'Sign in with the browser' }).click();
    await page.getByRole('alert').filter({ hasText: 'Sign-in failed: offline' }).waitFor();
    expect(await page.locator('[data-phase]').getAttribute('data-phase')).toBe('idle');

    await answer(page, 'auth_start', null);
    await waiting(page);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await callsOf(page, 'auth_start')).toEqual([{ locale: 'en' }, { locale: 'en' }]);
    await page.getByText('After you click Allow, the browser opens the app again.').waitFor();
  });

  it.each([
    ['abcd-efgh', 'ABCD-EFGH', true],
    ['abcd efgh', 'ABCD EFGH', true],
    ['abcdefgh', 'ABCDEFGH', true],
    ['abcdefghi', 'ABCDEFGHI', false],
    ['abcdefghij', 'ABCDEFGHI', false],
    ['abcd-efg', 'ABCD-EFG', false],
    ['ab-cd-ef-gh', 'AB-CD-EF-', false],
  ])('code box: typing %j shows %j, submit enabled: %s', async (typed, shown, enabled) => {
    const page = await openPage({ storage: ENGLISH, answers: { auth_start: null } });
    await waiting(page);
    const box = codeBox(page);
    expect(await box.getAttribute('placeholder')).toBe('XXXX-XXXX');
    expect(await box.getAttribute('autocomplete')).toBe('one-time-code');
    expect(await box.getAttribute('spellcheck')).toBe('false');
    await box.pressSequentially(typed);
    expect(await box.inputValue()).toBe(shown);
    expect(await submitButton(page).isEnabled()).toBe(enabled);
    await box.press('Enter');
    await expect.poll(() => callsOf(page, 'auth_submit_code')).toEqual(enabled ? [{ code: shown }] : []);
  });

  it('cuts a pasted code to nine characters', async () => {
    const page = await openPage({ storage: ENGLISH, answers: { auth_start: null } });
    await waiting(page);
    await codeBox(page).fill('abcd-efgh-ijkl');
    expect(await codeBox(page).inputValue()).toBe('ABCD-EFGH');
    expect(await submitButton(page).isEnabled()).toBe(true);
  });

  it.each([
    [{ kind: 'http', status: 404, code: 'NOT_FOUND', message: 'not found' }, 'The code is wrong or has expired. Start again to get a new one.'],
    [{ kind: 'http', status: 400, code: 'INVALID_CODE', message: 'The code has 8 characters' }, 'The code is wrong or has expired. Start again to get a new one.'],
    [{ kind: 'http', status: 500, code: null, message: 'server error' }, 'Sign-in failed: server error'],
    [{ kind: 'network', status: null, code: null, message: 'network unreachable' }, 'Sign-in failed: network unreachable'],
    ['invalid args `code` for command `auth_submit_code`', 'Sign-in failed: invalid args `code` for command `auth_submit_code`'],
  ])('a refused code (%j) shows %j and lets the user try again', async (error, text) => {
    const page = await openPage({ storage: ENGLISH, answers: { auth_start: null }, failures: { auth_submit_code: [error] } });
    await waiting(page);
    await codeBox(page).fill('abcd-efgh');
    await submitButton(page).click();
    await page.getByRole('alert').filter({ hasText: text }).waitFor();
    expect(await page.locator('[data-phase]').getAttribute('data-phase')).toBe('waiting');
    expect(await submitButton(page).isEnabled()).toBe(true);
    expect(await callsOf(page, 'auth_submit_code')).toEqual([{ code: 'ABCD-EFGH' }]);
  });

  it('follows "auth://changed" working and failed, and shows outside text as text', async () => {
    const page = await openPage({ storage: ENGLISH, answers: { auth_start: null } });
    await waiting(page);
    await codeBox(page).fill('abcd-efgh');

    await emit(page, 'auth://changed', { status: 'working', error: null });
    await page.getByText('Signing in…').waitFor();
    expect(await page.getByRole('button', { name: 'Open the browser again' }).isDisabled()).toBe(true);
    expect(await submitButton(page).getAttribute('aria-busy')).toBe('true');

    await emit(page, 'auth://changed', { status: 'failed', error: { kind: 'http', status: 400, code: null, message: '<b>expired</b> code' } });
    await page.getByRole('alert').filter({ hasText: 'Sign-in failed: <b>expired</b> code' }).waitFor();
    expect(await page.locator('[role=alert] b').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Open the browser again' }).isEnabled()).toBe(true);

    await emit(page, 'auth://changed', { status: 'working', error: null });
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    await emit(page, 'auth://changed', { status: 'failed', error: null });
    await page.getByRole('alert').filter({ hasText: 'The code is wrong or has expired. Start again to get a new one.' }).waitFor();
  });

  it.each([
    [{ status: 'failed', error: null }, 'The code is wrong or has expired. Start again to get a new one.'],
    [{ status: 'failed' }, 'The code is wrong or has expired. Start again to get a new one.'],
    [{ status: 'failed', error: { kind: 'network', status: null, code: null, message: 'offline' } }, 'Sign-in failed: offline'],
    [{ status: 'failed', error: { kind: 'other', status: null, code: null } }, 'Sign-in failed:'],
    [{ status: 'failed', error: 'the exchange stopped' }, 'Sign-in failed: the exchange stopped'],
  ])('"auth://changed" %j shows %j', async (event, text) => {
    const page = await openPage({ storage: ENGLISH, answers: { auth_start: null } });
    await waiting(page);
    await emit(page, 'auth://changed', event);
    await expect.poll(async () => (await page.getByRole('alert').textContent())?.trim()).toBe(text);
    expect(await page.locator('[data-phase]').getAttribute('data-phase')).toBe('waiting');
  });

  it('opens the browser again, or starts anew when that fails; Cancel returns to the start at once', async () => {
    const page = await openPage({ storage: ENGLISH, answers: { auth_start: null, auth_reopen: null, auth_cancel: null } });
    await waiting(page);
    await page.getByRole('button', { name: 'Open the browser again' }).click();
    await expect.poll(() => callsOf(page, 'auth_reopen')).toHaveLength(1);
    expect(await callsOf(page, 'auth_start')).toHaveLength(1);

    await failNext(page, 'auth_reopen', { kind: 'other', status: null, code: null, message: 'no sign-in is waiting' });
    await page.getByRole('button', { name: 'Open the browser again' }).click();
    await expect.poll(() => callsOf(page, 'auth_start')).toHaveLength(2);
    expect(await page.getByRole('alert').count()).toBe(0);

    await codeBox(page).fill('abcd-efgh');
    await emit(page, 'auth://changed', { status: 'working', error: null });
    await page.getByText('Signing in…').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Sign in with the browser' }).waitFor();
    expect(await callsOf(page, 'auth_cancel')).toEqual([{}]);
    await waiting(page);
    expect(await codeBox(page).inputValue()).toBe('');
  });

  it('warns in every phase when the sign-in cannot be kept, and opens the sign-up page in the page language', async () => {
    const page = await openPage({ storage: ENGLISH, answers: { app_info: { ...APP_INFO, persistent_session: false }, auth_start: null, open_web: null } });
    const warning = page.getByRole('status').filter({ hasText: 'This computer has no system keychain (Secret Service)' });
    await warning.waitFor();
    await waiting(page);
    expect(await warning.count()).toBe(1);
    await emit(page, 'auth://changed', { status: 'working', error: null });
    await page.getByText('Signing in…').waitFor();
    expect(await warning.count()).toBe(1);

    await page.getByRole('button', { name: 'Sign up on the web' }).click();
    await expect.poll(() => callsOf(page, 'open_web')).toEqual([{ path: '/en/register' }]);
  });
});
