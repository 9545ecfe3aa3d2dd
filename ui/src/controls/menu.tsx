// A button that opens a list of items, driven from the keyboard like a system menu.

import { Fragment, type ComponentChildren } from 'preact';
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface MenuItem {
  label: string;
  run: () => void;
  separatorBefore?: boolean;
  disabled?: boolean;
  danger?: boolean;
}

/** The next enabled item from `from` in direction `step`, wrapping around; -1 when none is enabled. */
export function nextEnabled(items: readonly { disabled?: boolean }[], from: number, step: 1 | -1): number {
  const n = items.length;
  for (let i = 1; i <= n; i += 1) {
    const at = (((from + step * i) % n) + n) % n;
    if (!items[at].disabled) return at;
  }
  return -1;
}

/** Closes on a press outside `box` while active. */
export function usePressOutside(active: boolean, box: { current: HTMLElement | null }, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  // Registered as the list is drawn, so that no press in between is missed.
  useLayoutEffect(() => {
    if (!active) return undefined;
    const onPress = (event: Event) => {
      if (box.current && !box.current.contains(event.target as Node)) latest.current();
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [active, box]);
}

export function MenuButton({ label, items, children, class: cls }: { label: string; items: readonly MenuItem[]; children?: ComponentChildren; class?: string }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const entries = useRef<(HTMLButtonElement | null)[]>([]);
  const menuId = useId();

  usePressOutside(open, box, () => setOpen(false));

  useLayoutEffect(() => {
    if (open) entries.current[nextEnabled(items, -1, 1)]?.focus();
  }, [open]);

  const focusAt = (index: number) => entries.current[index]?.focus();
  const current = () => entries.current.findIndex((el) => el === document.activeElement);

  const onKeyDown = (event: KeyboardEvent) => {
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        focusAt(nextEnabled(items, current(), 1));
        break;
      case 'ArrowUp':
        event.preventDefault();
        focusAt(nextEnabled(items, current() === -1 ? items.length : current(), -1));
        break;
      case 'Home':
        event.preventDefault();
        focusAt(nextEnabled(items, -1, 1));
        break;
      case 'End':
        event.preventDefault();
        focusAt(nextEnabled(items, items.length, -1));
        break;
      case 'Tab':
        setOpen(false);
        break;
      case 'Escape':
        event.preventDefault();
        event.stopPropagation();
        setOpen(false);
        button.current?.focus();
        break;
      default:
    }
  };

  return (
    <div class={`menu ${cls ?? ''}`} ref={box}>
      <button
        ref={button}
        type="button"
        class="icon-button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => setOpen(!open)}
      >
        {children ?? label}
      </button>
      {open && (
        <div class="menu-list" role="menu" id={menuId} aria-label={label} onKeyDown={onKeyDown}>
          {items.map((item, i) => (
            <Fragment key={item.label}>
              {item.separatorBefore && <div role="separator" class="menu-separator" />}
              <button
                ref={(el) => {
                  entries.current[i] = el;
                }}
                type="button"
                role="menuitem"
                tabIndex={-1}
                class={item.danger ? 'menu-item danger' : 'menu-item'}
                disabled={item.disabled}
                onClick={() => {
                  setOpen(false);
                  button.current?.focus();
                  item.run();
                }}
              >
                {item.label}
              </button>
            </Fragment>
          ))}
        </div>
      )}
    </div>
  );
}
