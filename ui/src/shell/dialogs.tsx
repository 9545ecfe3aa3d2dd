// The page-wide dialogs, at most one open at a time, and the release notes dialog.

import { DialogCloseButton, ModalDialog } from '../controls/dialog';
import type { AppInfo, UpdateStatus } from '../lib/appInfo';
import { useLanguage } from '../lib/language';
import { notesFor } from '../notes/releaseNotes';
import type { DialogName } from './keys';
import { PlaceholderDialog } from './placeholders';

export function WhatsNewDialog({ open, onClose, version }: { open: boolean; onClose: () => void; version: string }) {
  const { t, language } = useLanguage();
  const notes = version === '' ? null : notesFor(version, language);
  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title={t('dialogs.whatsNew.title', { version })}
      footer={<DialogCloseButton onClose={onClose} />}
    >
      {notes !== null ? <pre class="release-notes">{notes}</pre> : <p>{t('dialogs.whatsNew.none')}</p>}
    </ModalDialog>
  );
}

const TITLES: Record<Exclude<DialogName, 'whats_new'>, string> = {
  updates: 'dialogs.updates.title',
  diagnostics: 'dialogs.diagnostics.title',
  close: 'dialogs.close.title',
};

export function DialogHost({
  dialog,
  onClose,
  info,
  updates,
}: {
  dialog: DialogName | null;
  onClose: () => void;
  info: AppInfo | null;
  updates: UpdateStatus | null;
}) {
  const { t } = useLanguage();
  const version = updates?.current || info?.version || '';
  return (
    <>
      <WhatsNewDialog open={dialog === 'whats_new'} onClose={onClose} version={version} />
      {(Object.keys(TITLES) as (keyof typeof TITLES)[]).map((name) => (
        <PlaceholderDialog key={name} open={dialog === name} onClose={onClose} title={t(TITLES[name])} />
      ))}
    </>
  );
}
