// Things that show more on request: a collapsible block, a "what is this?" note and a row
// of tabs.

import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { usePressOutside } from './menu';

export function Disclosure({ title, children }: { title: ComponentChildren; children: ComponentChildren }) {
  const [open, setOpen] = useState(false);
  const bodyId = useId();
  return (
    <div class="disclosure">
      <button type="button" class="disclosure-title" aria-expanded={open} aria-controls={bodyId} onClick={() => setOpen(!open)}>
        <span class="chevron" aria-hidden="true" />
        {title}
      </button>
      <div id={bodyId} class="disclosure-body" hidden={!open}>
        {open && children}
      </div>
    </div>
  );
}

/** A round button named `label` that opens a short note below it. */
export function InfoTip({ label, children }: { label: string; children: ComponentChildren }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const noteId = useId();
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  usePressOutside(open, box, close);
  return (
    <span
      class="infotip"
      ref={box}
      onKeyDown={(event) => {
        if (open && event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          close();
        }
      }}
    >
      <button ref={button} type="button" class="infotip-button" aria-label={label} aria-expanded={open} aria-controls={noteId} onClick={() => setOpen(!open)}>
        ?
      </button>
      {open && (
        <span id={noteId} class="infotip-note" role="note">
          {children}
        </span>
      )}
    </span>
  );
}

export interface Tab {
  id: string;
  label: ComponentChildren;
}

/** Tabs in one row that scrolls sideways; the selected one is kept in view and underlined. */
export function TabStrip({ tabs, selected, onSelect, label }: { tabs: readonly Tab[]; selected: string; onSelect: (id: string) => void; label: string }) {
  const strip = useRef<HTMLDivElement>(null);
  const [edges, setEdges] = useState({ start: false, end: false });

  const measure = () => {
    const el = strip.current;
    if (!el) return;
    setEdges({ start: el.scrollLeft > 1, end: el.scrollLeft + el.clientWidth < el.scrollWidth - 1 });
  };

  useEffect(() => {
    strip.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    measure();
  }, [selected, tabs.length]);

  useEffect(() => {
    const el = strip.current;
    if (!el) return undefined;
    // A vertical wheel moves the strip sideways.
    const onWheel = (event: WheelEvent) => {
      if (Math.abs(event.deltaY) > Math.abs(event.deltaX) && el.scrollWidth > el.clientWidth) {
        event.preventDefault();
        el.scrollLeft += event.deltaY;
      }
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    addEventListener('resize', measure);
    return () => {
      el.removeEventListener('wheel', onWheel);
      removeEventListener('resize', measure);
    };
  }, []);

  return (
    <div
      ref={strip}
      class={`tabstrip${edges.start ? ' fade-start' : ''}${edges.end ? ' fade-end' : ''}`}
      role="tablist"
      aria-label={label}
      onScroll={measure}
    >
      {tabs.map((tab) => (
        <button key={tab.id} type="button" role="tab" aria-selected={tab.id === selected} class="tab" onClick={() => onSelect(tab.id)}>
          {tab.label}
        </button>
      ))}
    </div>
  );
}
