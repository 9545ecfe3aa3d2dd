// The Antigravity entry of the Connect screen: its status line, and the panel's place.

import { Notice } from '../../controls/marks';
import { useLanguage } from '../../lib/language';
import type { Translate } from '../../lib/i18n';
import type { Tone } from '../../lib/picker';
import { obj } from './model';

/** The tone of the relay's setup: ok when every part is in place, warn when some are, off otherwise. */
export function relayTone(status: unknown): Tone {
  const s = obj(status);
  if (status === null || status === undefined || s.supported !== true) return 'off';
  const installed = obj(s.installed);
  const hosts = obj(installed.hosts);
  const caTrusted = installed.trusted === true && installed.ca_every_host !== false && (installed.ca_variable ?? 'ours') === 'ours';
  const anything = installed.ca === true || installed.trusted === true || hosts.ours === true || installed.login_item === true;
  if (!anything) return 'off';
  const complete = caTrusted && hosts.ours === true && installed.login_item === true && s.relay !== null && s.relay !== undefined && s.current === true;
  return complete ? 'ok' : 'warn';
}

export function antigravityLine(status: unknown, t: Translate): { tone: Tone; text: string } {
  const tone = relayTone(status);
  if (obj(status).paused === true && tone !== 'off') return { tone: 'off', text: t('antigravity.statusPaused') };
  const text = tone === 'ok' ? t('antigravity.statusOn') : tone === 'warn' ? t('antigravity.statusPartial') : t('antigravity.statusOff');
  return { tone, text };
}

/** The relay panel; on a system without the relay's setup only its notice. */
export function AntigravitySlot({ status }: { status: unknown }) {
  const { t } = useLanguage();
  if (obj(status).supported !== true) return <Notice tone="info">{t('antigravity.unsupported')}</Notice>;
  return null;
}
