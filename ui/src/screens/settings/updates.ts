// What the Settings screen, the update dialog and the update banner share about updates:
// the download's progress text and the install call with its failure.

import { useState } from 'preact/hooks';
import type { UpdateStatus } from '../../lib/appInfo';
import { CommandClient, errorText } from '../../lib/client';
import { formatBytes } from '../../lib/format';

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
