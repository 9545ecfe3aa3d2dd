// What the Settings screen, the update dialog, the update banner and the update-required
// screen share about updates: the download's progress text, the install call with its
// failure, and the note of files an earlier update left aside.

import { useState } from 'preact/hooks';
import { Notice } from '../../controls/marks';
import type { UpdateStatus } from '../../lib/appInfo';
import { CommandClient, errorText } from '../../lib/client';
import { formatBytes } from '../../lib/format';
import { useLanguage } from '../../lib/language';

/** The whole percentage when the size is known, else the bytes so far. */
export function downloadProgress(status: UpdateStatus, language: string): string {
  if (status.total !== null && status.total > 0) return `${Math.floor((status.downloaded / status.total) * 100)}%`;
  return formatBytes(status.downloaded, language);
}

/** Installing the downloaded update; on success the program restarts and the page goes with it. */
export function useUpdateInstall(): { installing: boolean; installError: string | null; install: () => void; clearError: () => void } {
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const install = () => {
    setInstalling(true);
    setInstallError(null);
    CommandClient.updatesInstall().catch((e: unknown) => {
      setInstalling(false);
      setInstallError(errorText(e));
    });
  };
  return { installing, installError, install, clearError: () => setInstallError(null) };
}

/** The files an earlier update left aside, named whatever the phase; nothing when there are none. */
export function LeftAsideNote({ updates }: { updates: UpdateStatus | null }) {
  const { t } = useLanguage();
  if (updates === null || updates.left_aside.length === 0) return null;
  return <Notice tone="warning">{t('update.leftAside', { files: updates.left_aside.join(', ') })}</Notice>;
}
