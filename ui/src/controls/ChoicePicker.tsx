// The one way the page chooses from a list: a field that shows the choice and opens a search
// dialog (case and diacritics do not matter, matches are marked, options are grouped, the
// keyboard drives it), for one value or for several up to a maximum.

import { Fragment } from 'preact';
import { useId, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useLanguage } from '../lib/language';
import {
  PAGE_STEP,
  allPicked,
  filterOptions,
  groupOptions,
  highlightPieces,
  moveActive,
  pickShown,
  queryWords,
  startRow,
  togglePick,
  type ChoiceOption,
} from '../lib/picker';
import { ModalDialog } from './dialog';
import { StatusDot } from './marks';
import { ToolLogo } from './ToolLogo';

export type { ChoiceOption };

export interface MultipleChoice {
  picked: readonly string[];
  onChange: (picked: string[]) => void;
  max?: number;
}

export interface ChoiceDialogProps {
  open: boolean;
  onClose: () => void;
  options: readonly ChoiceOption[];
  title: string;
  description?: string;
  searchHint?: string;
  /** Single choice: the chosen value and what to do with a new one. */
  value?: string | null;
  onChoose?: (value: string) => void;
  multiple?: MultipleChoice;
}

export function ChoiceDialog(props: ChoiceDialogProps) {
  return (
    <ModalDialog open={props.open} onClose={props.onClose} title={props.title} description={props.description} size="lg" closeButton class="picker-dialog">
      {props.open && <PickerList {...props} />}
    </ModalDialog>
  );
}

function Marked({ text, words }: { text: string; words: string[] }) {
  return (
    <>
      {highlightPieces(text, words).map((piece, i) => (piece.marked ? <mark key={i}>{piece.text}</mark> : <Fragment key={i}>{piece.text}</Fragment>))}
    </>
  );
}

function PickerList({ options, value, onChoose, onClose, multiple, searchHint }: ChoiceDialogProps) {
  const { t } = useLanguage();
  const listId = useId();
  const [query, setQuery] = useState('');
  const words = useMemo(() => queryWords(query), [query]);
  const groups = useMemo(() => groupOptions(filterOptions(options, query)), [options, query]);
  const rows = useMemo(() => groups.flatMap((g) => g.options), [groups]);
  const picked = multiple?.picked ?? [];
  const [active, setActive] = useState(() => startRow(rows, multiple ? picked : value == null ? [] : [value]));
  const list = useRef<HTMLDivElement>(null);
  const opened = useRef(false);

  const withTone = options.some((o) => o.tone);
  const withLogo = options.some((o) => o.logo);
  const withGroups = options.some((o) => o.group);
  const full = multiple?.max !== undefined && picked.length >= multiple.max;

  useLayoutEffect(() => {
    const row = list.current?.querySelector<HTMLElement>(`[data-row="${active}"]`);
    if (row && typeof row.scrollIntoView === 'function') {
      // The chosen row starts in the middle; later moves only keep the active row in view.
      row.scrollIntoView({ block: opened.current ? 'nearest' : 'center' });
    }
    opened.current = true;
  }, [active, rows]);

  const choose = (option: ChoiceOption | undefined) => {
    if (!option) return;
    if (multiple) {
      multiple.onChange(togglePick(picked, option.value, multiple.max));
    } else {
      onClose();
      onChoose?.(option.value);
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const moved = moveActive(active, rows.length, event.key);
    if (moved !== null) {
      event.preventDefault();
      setActive(moved);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      choose(rows[active]);
    } else if (event.key === 'Escape' && query !== '') {
      // The first Escape clears the search; the dialog stays.
      event.preventDefault();
      setQuery('');
      setActive(0);
    }
  };

  const shownValues = rows.map((o) => o.value);
  let index = -1;

  return (
    <div class="picker">
      <div class="picker-search">
        <input
          type="text"
          data-autofocus
          value={query}
          placeholder={searchHint ?? t('picker.search')}
          aria-label={searchHint ?? t('picker.search')}
          role="combobox"
          aria-expanded="true"
          aria-controls={listId}
          aria-activedescendant={rows.length > 0 ? `${listId}-${active}` : undefined}
          autocomplete="off"
          spellcheck={false}
          onInput={(event) => {
            setQuery(event.currentTarget.value);
            setActive(0);
          }}
          onKeyDown={onKeyDown}
        />
        {query !== '' && (
          <button
            type="button"
            class="icon-button"
            aria-label={t('picker.clear')}
            onClick={() => {
              setQuery('');
              setActive(0);
            }}
          >
            ×
          </button>
        )}
      </div>
      <div
        ref={list}
        id={listId}
        class={`picker-list${options.length > PAGE_STEP ? ' tall' : ''}`}
        role="listbox"
        aria-multiselectable={multiple ? true : undefined}
        aria-label={searchHint ?? t('picker.search')}
      >
        {rows.length === 0 && <p class="picker-empty">{t('picker.empty', { query: query.trim() })}</p>}
        {groups.map((group) => (
          <div key={group.group ?? ''} role="group" aria-label={group.group ?? undefined}>
            {withGroups && group.group !== null && (
              <div class="picker-heading" aria-hidden="true">
                <span>{group.group}</span>
                <span class="count">{group.options.length}</span>
              </div>
            )}
            {group.options.map((option) => {
              index += 1;
              const at = index;
              const isPicked = multiple ? picked.includes(option.value) : option.value === value;
              const blocked = Boolean(multiple) && !isPicked && full;
              return (
                <div
                  key={option.value}
                  id={`${listId}-${at}`}
                  data-row={at}
                  role="option"
                  aria-selected={isPicked}
                  aria-disabled={blocked || undefined}
                  class={`picker-row${at === active ? ' active' : ''}${blocked ? ' dimmed' : ''}`}
                  onMouseMove={() => at !== active && setActive(at)}
                  onClick={() => choose(option)}
                >
                  {multiple ? (
                    <input type="checkbox" tabIndex={-1} checked={isPicked} disabled={blocked} aria-hidden="true" />
                  ) : (
                    <span class={`check${isPicked ? ' on' : ''}`} aria-hidden="true" />
                  )}
                  {withTone && <span class="tone-column">{option.tone && <StatusDot tone={option.tone} />}</span>}
                  {withLogo && <ToolLogo id={option.logo} small />}
                  <span class="picker-text">
                    <span class="picker-label">
                      <Marked text={option.label} words={words} />
                      {option.badge && <span class="badge neutral">{option.badge}</span>}
                    </span>
                    {option.sublabel && (
                      <span class="picker-sublabel">
                        <Marked text={option.sublabel} words={words} />
                      </span>
                    )}
                  </span>
                  {option.detail && <span class={`picker-detail${option.monoDetail ? ' mono' : ''}`}>{option.detail}</span>}
                </div>
              );
            })}
          </div>
        ))}
      </div>
      <div class="picker-foot">
        {multiple ? (
          <>
            <span>
              {multiple.max !== undefined
                ? t('picker.pickedOf', { count: picked.length, max: multiple.max })
                : t('picker.picked', { count: picked.length })}
            </span>
            <button type="button" class="button small" disabled={rows.length === 0} onClick={() => multiple.onChange(pickShown(picked, shownValues, multiple.max))}>
              {allPicked(picked, shownValues) ? t('picker.clearShown') : t('picker.pickShown')}
            </button>
            <button type="button" class="button small primary" onClick={onClose}>
              {t('common.done')}
            </button>
          </>
        ) : (
          <>
            <span>
              {words.length > 0 ? t('picker.shown', { shown: rows.length, total: options.length }) : t('picker.total', { total: options.length })}
            </span>
            <span class="key-hints" aria-hidden="true">
              <kbd>↑</kbd>
              <kbd>↓</kbd> {t('picker.move')} <kbd>↵</kbd> {t('picker.choose')} <kbd>Esc</kbd> {t('picker.close')}
            </span>
          </>
        )}
      </div>
    </div>
  );
}

export interface ChoicePickerProps {
  value: string | null;
  options: readonly ChoiceOption[];
  onChange: (value: string) => void;
  title: string;
  description?: string;
  /** The field's accessible name. */
  label: string;
  placeholder?: string;
  searchHint?: string;
  disabled?: boolean;
  /** Whether the chosen option's detail shows in the field (default yes). */
  showDetail?: boolean;
}

export function ChoicePicker({ value, options, onChange, title, description, label, placeholder, searchHint, disabled = false, showDetail = true }: ChoicePickerProps) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const chosen = options.find((o) => o.value === value) ?? null;
  const shownPlaceholder = placeholder ?? t('picker.placeholder');
  return (
    <>
      <button
        type="button"
        class="picker-field"
        aria-label={`${label}: ${chosen ? chosen.label : shownPlaceholder}`}
        aria-haspopup="dialog"
        disabled={disabled || options.length === 0}
        onClick={() => setOpen(true)}
      >
        {chosen ? (
          <>
            {chosen.tone && <StatusDot tone={chosen.tone} />}
            {chosen.logo && <ToolLogo id={chosen.logo} small />}
            <span class="picker-field-label">{chosen.label}</span>
            {showDetail && chosen.detail && !chosen.sublabel && <span class="muted"> · {chosen.detail}</span>}
          </>
        ) : (
          <span class="placeholder">{shownPlaceholder}</span>
        )}
        <span class="chevron" aria-hidden="true" />
      </button>
      <ChoiceDialog
        open={open}
        onClose={() => setOpen(false)}
        options={options}
        title={title}
        description={description}
        searchHint={searchHint}
        value={value}
        onChoose={onChange}
      />
    </>
  );
}
