// The product mark and the screen icons, drawn as small vector images.

import type { ScreenId } from './screens';

/** The product mark, size in rem. The attributes hold plain numbers (WebKit refuses units there); the style sets the size. */
export function ProductMark({ size = 1.75 }: { size?: number }) {
  const rem = `${size}rem`;
  return (
    <svg class="product-mark" viewBox="0 0 32 32" width="32" height="32" aria-hidden="true" style={{ width: rem, height: rem }}>
      <rect x="1" y="1" width="30" height="30" rx="8" class="mark-back" />
      <path d="M9 10h14v3.2h-5.4V23h-3.2v-9.8H9z" class="mark-front" />
      <circle cx="23" cy="21.5" r="2.3" class="mark-dot" />
    </svg>
  );
}

const PATHS: Record<ScreenId, string> = {
  overview: 'M3 13h7V3H3zm0 8h7v-6H3zm11 0h7V11h-7zm0-18v6h7V3z',
  connect: 'M8 3v5M16 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4',
  activity: 'M3 12h4l3-8 4 16 3-8h4',
  sell: 'M12 3v18M17 7.5c0-1.9-2.2-3-5-3s-5 1.1-5 3 2 2.7 5 3.5 5 1.6 5 3.5-2.2 3-5 3-5-1.1-5-3',
  settings: 'M4 7h10M18 7h2M4 17h2M10 17h10M16 5v4M8 15v4',
};

export function ScreenIcon({ id }: { id: ScreenId }) {
  return (
    <svg class="screen-icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
      <path d={PATHS[id]} />
    </svg>
  );
}

export type MachineKind = 'computer' | 'phone' | 'browser';

const MACHINE_PATHS: Record<MachineKind, string> = {
  computer: 'M4 5h16v10H4zM2 19h20M9 15l-1 4M15 15l1 4',
  phone: 'M7 2h10v20H7zM11 18h2',
  browser: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9M12 3c-2.5 2.5-3.5 5.5-3.5 9s1 6.5 3.5 9',
};

/** The picture of a kind of machine (drawn here, so that it needs no emoji font). */
export function MachineIcon({ kind }: { kind: MachineKind }) {
  return (
    <svg class="screen-icon machine-icon" data-kind={kind} viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
      <path d={MACHINE_PATHS[kind]} />
    </svg>
  );
}
