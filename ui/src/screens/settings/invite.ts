// The phone sign-in's readings: the invite that the QR code carries and its status.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

const INVITE = /^[A-Za-z0-9_-]{43}$/;
const QR_URL = /^https?:\/\/[^\s/#?]+\/(vi|en)\/go\/qr#i=([A-Za-z0-9_-]{43})$/;

export interface QrInvite {
  invite: string;
  qrUrl: string;
  expiresIn: number;
  pollAfterMs: number;
}

const whole = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);

/** The invite, or none when any part fails its check. */
export function readQrInvite(answer: unknown): QrInvite | null {
  if (!isObj(answer)) return null;
  const { invite, qr_url: qrUrl, expires_in: expiresIn, poll_after_ms: pollAfterMs } = answer;
  if (typeof invite !== 'string' || !INVITE.test(invite)) return null;
  const match = typeof qrUrl === 'string' ? QR_URL.exec(qrUrl) : null;
  if (match === null || match[2] !== invite) return null;
  if (!whole(expiresIn) || expiresIn < 0) return null;
  if (!whole(pollAfterMs) || pollAfterMs <= 0) return null;
  return { invite, qrUrl: qrUrl as string, expiresIn, pollAfterMs };
}

/** The QR address must be on the site's own origin. */
export function onSiteOrigin(qrUrl: string, siteUrl: string): boolean {
  try {
    return new URL(qrUrl).origin === new URL(siteUrl).origin;
  } catch {
    return false;
  }
}

export type InviteStatusName = 'waiting' | 'claimed' | 'approved' | 'denied' | 'expired' | 'signed_in';
const STATUSES: readonly string[] = ['waiting', 'claimed', 'approved', 'denied', 'expired', 'signed_in'];

export interface Phone {
  device: string | null;
  platform: string | null;
  appVersion: string | null;
  network: string | null;
}

export interface QrInviteStatus {
  status: InviteStatusName;
  phone: Phone | null;
  expiresIn: number | null;
}

const short = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' && v.length <= 64 ? v : null);

export function readInviteStatus(answer: unknown): QrInviteStatus | null {
  if (!isObj(answer) || typeof answer.status !== 'string' || !STATUSES.includes(answer.status)) return null;
  const phone = isObj(answer.phone)
    ? { device: short(answer.phone.device), platform: short(answer.phone.platform), appVersion: short(answer.phone.app_version), network: short(answer.phone.network) }
    : null;
  return {
    status: answer.status as InviteStatusName,
    phone,
    expiresIn: whole(answer.expires_in) && answer.expires_in >= 0 ? answer.expires_in : null,
  };
}

/** Minutes and seconds left, rounded up to whole seconds, never below 00:00. */
export function timeLeft(deadline: number, now: number): string {
  const seconds = Math.max(0, Math.ceil((deadline - now) / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

export function platformName(platform: string): string {
  return platform === 'android' ? 'Android' : platform === 'ios' ? 'iOS' : platform;
}
