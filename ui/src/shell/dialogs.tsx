// The page-wide dialogs, at most one open at a time: the release notes and the question
// asked when the window closes.

import { useEffect, useState } from 'preact/hooks';
import { DialogCloseButton, ModalDialog } from '../controls/dialog';
import { BusyButton, Notice } from '../controls/marks';
import type { AppInfo, UpdateStatus } from '../lib/appInfo';
import { CommandClient, errorText } from '../lib/client';
import { useLanguage } from '../lib/language';
import { loadReleaseNotes, type ReleaseNotesModule } from '../notes/load';
import type { DialogName } from './keys';
import { DiagnosticsDialog, UpdatesDialog } from './overlays';
import { showToast } from './toasts';

export function WhatsNewDialog({ open, onClose, version }: { open: boolean; onClose: () => void; version: string }) {
  const { t, language } = useLanguage();
  // The notes are a chunk of their own, loaded when the dialog first opens.
  const [module, setModule] = useState<ReleaseNotesModule | null>(null);
  useEffect(() => {
    if (open && module === null) loadReleaseNotes().then(setModule, () => undefined);
  }, [open]);
  const notes = version === '' || module === null ? null : module.notesFor(version, language);
  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title={t('dialogs.whatsNew.title', { version })}
      footer={<DialogCloseButton onClose={onClose} />}
    >
      {notes !== null ? <pre class="release-notes">{notes}</pre> : (module !== null || version === '') && <p>{t('dialogs.whatsNew.none')}</p>}
    </ModalDialog>
  );
}

/**
 * Asked on the first close of the window: keep running in the background or quit. The
 * answer is stored first; then the dialog closes and the program closes the window by it.
 */
export function CloseDialog({ open, onClose, os }: { open: boolean; onClose: () => void; os: string }) {
  return open ? <CloseQuestion onClose={onClose} os={os} /> : null;
}

function CloseQuestion({ onClose, os }: { onClose: () => void; os: string }) {
  const { t } = useLanguage();
  const [pending, setPending] = useState<'quit' | 'background' | null>(null);
  const [error, setError] = useState<string | null>(null);

  const answer = (background: boolean) => {
    if (pending !== null) return;
    setPending(background ? 'background' : 'quit');
    setError(null);
    CommandClient.setBackground(background).then(
      () => {
        onClose();
        CommandClient.closeWindow().catch((e: unknown) => showToast({ text: errorText(e), tone: 'error' }));
      },
      (e: unknown) => {
        setPending(null);
        setError(errorText(e));
      },
    );
  };

  const place = t(os === 'macos' ? 'tray.placeMac' : 'tray.placeOther');
  return (
    <ModalDialog
      open
      onClose={onClose}
      title={t('dialogs.close.title')}
      dismissable={pending === null}
      footer={
        <>
          <BusyButton class="button" busy={pending === 'quit'} disabled={pending !== null} onClick={() => answer(false)}>
            {t('dialogs.close.quit')}
          </BusyButton>
          <BusyButton class="button primary" busy={pending === 'background'} disabled={pending !== null} autofocus onClick={() => answer(true)}>
            {t('dialogs.close.background')}
          </BusyButton>
        </>
      }
    >
      <p>{t('dialogs.close.body', { place })}</p>
      <p class="muted small">{t('dialogs.close.later')}</p>
      {error !== null && <Notice tone="error">{error}</Notice>}
    </ModalDialog>
  );
}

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
  const version = updates?.current || info?.version || '';
  return (
    <>
      <WhatsNewDialog open={dialog === 'whats_new'} onClose={onClose} version={version} />
      <UpdatesDialog open={dialog === 'updates'} onClose={onClose} updates={updates} />
      <DiagnosticsDialog open={dialog === 'diagnostics'} onClose={onClose} />
      <CloseDialog open={dialog === 'close'} onClose={onClose} os={info?.os ?? ''} />
    </>
  );
}
