import { useState } from 'preact/hooks';
import { logoIdFor, logoPath } from '../lib/logos';

/** The logo of a tool, maker or model; a neutral square when there is none or it fails to load. */
export function ToolLogo({ id, small = false }: { id: string | null | undefined; small?: boolean }) {
  const path = logoPath(logoIdFor(id));
  const [failed, setFailed] = useState<string | null>(null);
  const size = small ? 16 : 20;
  if (path === null || failed === path) {
    return <span class={`logo neutral${small ? ' small' : ''}`} aria-hidden="true" />;
  }
  return (
    <img
      class={`logo${small ? ' small' : ''}`}
      src={path}
      width={size}
      height={size}
      alt=""
      loading="lazy"
      onError={() => setFailed(path)}
    />
  );
}
