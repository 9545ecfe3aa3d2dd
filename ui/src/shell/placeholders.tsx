// Panels that stand in for the screens and dialogs still to come: each shows its title.

import { DialogCloseButton, ModalDialog } from '../controls/dialog';
import { useLanguage } from '../lib/language';
import type { ScreenId } from './screens';

export function PlaceholderScreen({ id }: { id: ScreenId }) {
  const { t } = useLanguage();
  return (
    <section class="panel placeholder" data-screen={id}>
      <h1>{t(`nav.${id}`)}</h1>
    </section>
  );
}

export function PlaceholderDialog({ open, onClose, title, description }: { open: boolean; onClose: () => void; title: string; description?: string }) {
  return <ModalDialog open={open} onClose={onClose} title={title} description={description} closeButton footer={<DialogCloseButton onClose={onClose} />} />;
}
