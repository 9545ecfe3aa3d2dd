// The texts of an update status that the Settings screen and the update dialog share.

import type { UpdateStatus } from '../../lib/appInfo';
import { formatBytes } from '../../lib/format';

/** The whole percentage when the size is known, else the bytes so far. */
export function downloadProgress(status: UpdateStatus, language: string): string {
  if (status.total !== null && status.total > 0) return `${Math.floor((status.downloaded / status.total) * 100)}%`;
  return formatBytes(status.downloaded, language);
}
