// The signed-in layout: a sidebar from 720 px of width, else a header and a bottom bar;
// the current screen in the main column.

import { useEffect, useRef, useState } from 'preact/hooks';
import { MenuButton, type MenuItem } from '../controls/menu';
import { CommandClient } from '../lib/client';
import { useLanguage } from '../lib/language';
import { useShell } from './context';
import { ProductMark, ScreenIcon } from './icons';
import { UpdateBanner } from './overlays';
import { CommandPalette } from './palette';
import { loadOtherScreens, ScreenView } from './screenViews';
import { ScreenList, type ScreenId } from './screens';

const WIDE = '(min-width: 720px)';

function useWideWindow(): boolean {
  const query = typeof matchMedia === 'function' ? matchMedia(WIDE) : null;
  const [wide, setWide] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return undefined;
    const onChange = () => setWide(query.matches);
    query.addEventListener('change', onChange);
    onChange();
    return () => query.removeEventListener('change', onChange);
  }, []);
  return wide;
}

function MoreMenu() {
  const { t, language } = useLanguage();
  const { openDialog, updates } = useShell();
  const ignore = () => undefined;
  const items: MenuItem[] = [
    // A build without updates has nothing to check.
    ...(updates?.phase === 'unavailable' ? [] : [{ label: t('more.checkUpdates'), run: () => openDialog('updates') }]),
    { label: t('more.whatsNew'), run: () => openDialog('whats_new') },
    { label: t('more.diagnostics'), run: () => openDialog('diagnostics') },
    { label: t('more.guide'), separatorBefore: true, run: () => CommandClient.openWeb(`/${language}/dashboard/docs`).catch(ignore) },
    { label: t('settings.logs'), run: () => CommandClient.openLogs().catch(ignore) },
    { label: t('more.quit'), separatorBefore: true, danger: true, run: () => CommandClient.quitApp().catch(ignore) },
  ];
  return (
    <MenuButton label={t('common.more')} items={items} class="more-menu">
      <span aria-hidden="true">⋯</span>
    </MenuButton>
  );
}

function Navigation({ screen, onScreen, kind }: { screen: ScreenId; onScreen: (id: ScreenId) => void; kind: 'side' | 'bottom' }) {
  const { t } = useLanguage();
  const at = ScreenList.indexOf(screen);
  return (
    <nav class={`nav ${kind}`} aria-label="TOLVARA Connect">
      {kind === 'side' && <span class="nav-highlight" aria-hidden="true" style={{ transform: `translateY(${at * 100}%)` }} />}
      {ScreenList.map((id) => (
        <button key={id} type="button" class="nav-item" aria-current={id === screen ? 'page' : undefined} onClick={() => onScreen(id)}>
          <ScreenIcon id={id} />
          <span>{t(`nav.${id}`)}</span>
        </button>
      ))}
    </nav>
  );
}

export interface SignedInLayoutProps {
  screen: ScreenId;
  onScreen: (id: ScreenId) => void;
  os: string;
  paletteOpen: boolean;
  onPaletteOpen: () => void;
  onPaletteClose: () => void;
}

export function SignedInLayout({ screen, onScreen, os, paletteOpen, onPaletteOpen, onPaletteClose }: SignedInLayoutProps) {
  const { t } = useLanguage();
  const { refreshTick, updates } = useShell();
  const wide = useWideWindow();
  const mac = os === 'macos';
  // Each screen opens at its top, not at the offset the previous one was scrolled to.
  const area = useRef<HTMLElement>(null);
  useEffect(() => {
    if (area.current) area.current.scrollTop = 0;
  }, [screen]);
  useEffect(loadOtherScreens, []);

  const main = (
    <div class="main-column">
      <main class="screen-area" ref={area} data-refresh={refreshTick}>
        <div class="screen-content">
          <UpdateBanner updates={updates} />
          <ScreenView key={screen} id={screen} />
        </div>
      </main>
      <CommandPalette open={paletteOpen} onClose={onPaletteClose} onScreen={onScreen} />
    </div>
  );

  if (wide) {
    return (
      <div class="layout wide" data-view="signed-in">
        <aside class="sidebar">
          <div class="brand">
            <ProductMark />
            <span class="product">TOLVARA Connect</span>
            {!mac && <MoreMenu />}
          </div>
          <Navigation screen={screen} onScreen={onScreen} kind="side" />
          <button type="button" class="palette-button" onClick={onPaletteOpen}>
            <span>{t('palette.open')}</span>
            <kbd>{mac ? '⌘K' : 'Ctrl K'}</kbd>
          </button>
        </aside>
        {main}
      </div>
    );
  }

  return (
    <div class="layout narrow" data-view="signed-in">
      <header class="top-bar">
        <ProductMark />
        <span class="top-title">{t(`nav.${screen}`)}</span>
        {!mac && <MoreMenu />}
      </header>
      {main}
      <Navigation screen={screen} onScreen={onScreen} kind="bottom" />
    </div>
  );
}
