// Shown over everything while the running version is no longer supported.

import { useState } from 'preact/hooks';
import { BusyButton, Notice } from '../controls/marks';
import { CommandClient, errorText } from '../lib/client';
import type { UpdateStatus } from '../lib/appInfo';
import { formatBytes } from '../lib/format';
import { useLanguage } from '../lib/language';
import { LeftAsideNote } from '../screens/settings/updates';
import { ProductMark } from './icons';

function progressLine(updates: UpdateStatus, language: string): string | null {
  const { downloaded, total } = updates;
  if (total !== null && total > 0) {
    return `${formatBytes(downloaded, language)} / ${formatBytes(total, language)}`;
  }
  return downloaded > 0 ? formatBytes(downloaded, language) : null;
}

export function UpdateRequiredScreen({ updates }: { updates: UpdateStatus }) {
  const { t, language } = useLanguage();
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const ready = updates.phase === 'ready';
  const texts = { current: updates.current, version: updates.version ?? '' };
  const progress = ready ? null : progressLine(updates, language);
  const failure = installError ?? (updates.phase === 'error' ? (updates.error ?? '') : null);

  const install = () => {
    setInstalling(true);
    setInstallError(null);
    // On success the program restarts and this page goes with it.
    CommandClient.updatesInstall().catch((error) => {
      setInstalling(false);
      setInstallError(errorText(error));
    });
  };

  return (
    <main class="centered-view">
      <section class="update-required" data-view="update-required">
        <ProductMark size={3} />
        <h1>{t('update.requiredTitle')}</h1>
        <p>{ready ? t('update.requiredReady', texts) : t('update.requiredBody', texts)}</p>
        {progress !== null && <p class="muted progress">{progress}</p>}
        {ready && (
          <BusyButton class="button primary wide" busy={installing} onClick={install}>
            {t('update.restart')}
          </BusyButton>
        )}
        {failure !== null && <Notice tone="error">{t('update.installFailed', { message: failure })}</Notice>}
        <LeftAsideNote updates={updates} />
        <button type="button" class="button wide" onClick={() => CommandClient.openWeb(`/${language}/dashboard/connect`).catch(() => undefined)}>
          {t('update.download')}
        </button>
      </section>
    </main>
  );
}
