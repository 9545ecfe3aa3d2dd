// The Activity screen's readings and paging, the phone sign-in's invite checks, and the
// low-balance amount as people type it.

import { describe, expect, it } from 'vitest';
import { failureKey, failureSuffix, mergeRows, readNotices, readRequestPage, requestQuery, ALL_KEYS } from '../../src/screens/activity/requests';
import { onSiteOrigin, readInviteStatus, readQrInvite, timeLeft } from '../../src/screens/settings/invite';
import { readAmount } from '../../src/alerts/choices';

describe('request pages', () => {
  it('reads an answer without pagination as page 1 of 0', () => {
    const page = readRequestPage({ data: [{ request_id: 'r1' }, { request_id: ' ' }, {}] });
    expect(page).toMatchObject({ page: 1, perPage: 30, total: 0, totalPages: 0 });
    expect(page.rows.map((r) => r.id)).toEqual(['r1']);
  });

  it('reads a row by its rules', () => {
    const [row] = readRequestPage({
      data: [
        {
          request_id: 'r1',
          virtual_model: 'vm',
          public_model: ' ',
          status: 'teapot',
          failure_reason: 'made_up',
          status_code: 0,
          api_key: { id: 'k', name: 'Work', prefix: 'sk-1' },
          user_charged: 0.5,
          is_streaming: 'yes',
        },
      ],
    }).rows;
    expect(row).toMatchObject({ model: 'vm', status: 'unknown', failureReason: null, statusCode: 0, keyName: 'Work', charged: '0.5', currency: null, streaming: false });
    expect(failureKey(row)).toBe('activity.reasons.unknown');
    expect(failureSuffix(row)).toBe('');
  });

  it('shows a refusal with its HTTP code and message', () => {
    const [row] = readRequestPage({ data: [{ request_id: 'r', status: 'rejected', status_code: 403, rejection: { message: 'Key paused' } }] }).rows;
    expect(failureKey(row)).toBe('activity.rejected');
    expect(failureSuffix(row)).toBe(' (HTTP 403): Key paused');
  });

  it.each([
    ['failed', 'service_busy', 'activity.reasons.service_busy'],
    ['failed', 'made_up', 'activity.reasons.unknown'],
    ['success', 'service_busy', null],
  ])('a %s request with reason %s shows %j', (status, reason, key) => {
    const [row] = readRequestPage({ data: [{ request_id: 'r', status, failure_reason: reason }] }).rows;
    expect(failureKey(row)).toBe(key);
  });

  it('adds only new rows from a later page, and replaces the list with page 1', () => {
    const first = readRequestPage({ data: [{ request_id: 'a' }, { request_id: 'b' }] });
    const second = readRequestPage({ data: [{ request_id: 'b' }, { request_id: 'c' }] });
    const shown = mergeRows([], first, 1);
    expect(mergeRows(shown, second, 2).map((r) => r.id)).toEqual(['a', 'b', 'c']);
    expect(mergeRows(shown, second, 1).map((r) => r.id)).toEqual(['b', 'c']);
  });

  it('asks with texts only', () => {
    expect(requestQuery(2, false, ALL_KEYS)).toEqual({ page: '2', per_page: '30', with_total: 'true' });
    expect(requestQuery(1, true, 'k1')).toEqual({ page: '1', per_page: '30', with_total: 'true', status: 'failed', api_key_id: 'k1' });
  });

  it('keeps notices with an id and a title', () => {
    expect(readNotices([{ id: 'n1', title: 'Hi', is_read: true }, { id: 'n2' }, { title: 'x' }]).map((n) => [n.id, n.isRead, n.message])).toEqual([['n1', true, null]]);
  });
});

describe('phone invite', () => {
  const invite = 'A'.repeat(40) + '_-9';
  const good = { invite, qr_url: `https://tolvara.test/en/go/qr#i=${invite}`, expires_in: 125, poll_after_ms: 2000 };
  it('accepts a well-formed invite', () => {
    expect(readQrInvite(good)).toEqual({ invite, qrUrl: good.qr_url, expiresIn: 125, pollAfterMs: 2000 });
  });

  it.each([
    [{ invite: invite.slice(1) }],
    [{ invite: `${invite.slice(1)}!` }],
    [{ qr_url: `https://tolvara.test/en/go/qr#i=${'B'.repeat(43)}` }],
    [{ qr_url: `https://tolvara.test/fr/go/qr#i=${invite}` }],
    [{ qr_url: `https://tolvara.test/en/go/qr#i=${invite}&x=1` }],
    [{ qr_url: `https://tolvara.test/en/go/qr?x#i=${invite}` }],
    [{ qr_url: `javascript://tolvara.test/en/go/qr#i=${invite}` }],
    [{ qr_url: `https://user@evil/x/en/go/qr#i=${invite}` }],
    [{ expires_in: -1 }],
    [{ expires_in: 1.5 }],
    [{ poll_after_ms: 0 }],
    [{ poll_after_ms: '2000' }],
  ])('refuses %j', (change) => {
    expect(readQrInvite({ ...good, ...change })).toBeNull();
  });

  it('wants the code on the site origin', () => {
    expect(onSiteOrigin(good.qr_url, 'https://tolvara.test')).toBe(true);
    expect(onSiteOrigin(good.qr_url, 'https://tolvara.test:8443')).toBe(false);
    expect(onSiteOrigin('https://elsewhere.test/en/go/qr', 'https://tolvara.test')).toBe(false);
  });

  it('reads a status and the phone, dropping long or blank details', () => {
    expect(readInviteStatus({ status: 'nope' })).toBeNull();
    expect(readInviteStatus({ status: 'claimed', phone: { device: 'x'.repeat(65), platform: 'ios', network: ' ' }, expires_in: 30 })).toEqual({
      status: 'claimed',
      phone: { device: null, platform: 'ios', appVersion: null, network: null },
      expiresIn: 30,
    });
  });

  it.each([
    [125_000, '02:05'],
    [124_001, '02:05'],
    [0, '00:00'],
    [-5_000, '00:00'],
    [3_600_000, '60:00'],
  ])('counts %i ms down as %s', (left, text) => {
    expect(timeLeft(1_000_000 + left, 1_000_000)).toBe(text);
  });
});

describe('low-balance amount', () => {
  it.each([
    ['50000', 50000],
    [' 50 000 ', 50000],
    ['50,000', 50000],
    ['1_000.5', 1000.5],
    ['0', null],
    ['-5', null],
    ['abc', null],
    ['', null],
  ])('%j reads as %j', (text, amount) => {
    expect(readAmount(text)).toBe(amount);
  });
});
