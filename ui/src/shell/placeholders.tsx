// Panels that stand in for the screens still to come: each shows its title.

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
