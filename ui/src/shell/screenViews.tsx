// The view of each screen of the signed-in layout. Each screen's code is a chunk of its own,
// loaded when the screen is first shown; the others load once the first screen is drawn.

import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { ScreenList, type ScreenId } from './screens';

const LOADERS: Record<ScreenId, () => Promise<ComponentType>> = {
  overview: () => import('../screens/overview/OverviewScreen').then((m) => m.OverviewScreen),
  connect: () => import('../screens/connect/ConnectScreen').then((m) => m.ConnectScreen),
  activity: () => import('../screens/activity/ActivityScreen').then((m) => m.ActivityScreen),
  sell: () => import('../screens/sell/SellScreen').then((m) => m.SellScreen),
  settings: () => import('../screens/settings/SettingsScreen').then((m) => m.SettingsScreen),
};

const loaded = new Map<ScreenId, ComponentType>();
const loading = new Map<ScreenId, Promise<ComponentType>>();

/** The screen's view, loading its code once. A failed load is tried again next time. */
export function loadScreen(id: ScreenId): Promise<ComponentType> {
  let pending = loading.get(id);
  if (!pending) {
    pending = LOADERS[id]().then(
      (view) => {
        loaded.set(id, view);
        return view;
      },
      (e: unknown) => {
        loading.delete(id);
        throw e;
      },
    );
    loading.set(id, pending);
  }
  return pending;
}

/** Loads the code of every screen, after the first one has been drawn. */
export function loadOtherScreens(): void {
  afterFirstDraw(() => ScreenList.forEach((id) => loadScreen(id).catch(() => undefined)));
}

/** Runs work once the page has drawn the frame being prepared now. */
export function afterFirstDraw(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(work, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

export function ScreenView({ id }: { id: ScreenId }) {
  const [view, setView] = useState<{ of: ScreenId; View: ComponentType } | null>(() => {
    const ready = loaded.get(id);
    return ready ? { of: id, View: ready } : null;
  });
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (view?.of === id) return undefined;
    let current = true;
    loadScreen(id).then(
      (View) => current && setView({ of: id, View }),
      () => current && setFailed(true),
    );
    return () => {
      current = false;
    };
  }, [id]);
  if (view?.of === id) return <view.View />;
  return <section class="screen-loading" data-loading={id} aria-busy="true" data-failed={failed || undefined} />;
}
