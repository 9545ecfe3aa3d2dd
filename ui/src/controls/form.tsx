// Form rows: switches, check boxes, one-of-a-few choices, the unsaved-changes bar and a row
// whose value opens an editor.

import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';
import { useLanguage } from '../lib/language';
import { BusyButton } from './marks';
import { InfoTip } from './reveal';

export function SwitchRow({
  label,
  description,
  info,
  checked,
  onChange,
  busy = false,
  disabled = false,
}: {
  label: ComponentChildren;
  description?: ComponentChildren;
  info?: ComponentChildren;
  checked: boolean;
  onChange: (checked: boolean) => void;
  busy?: boolean;
  disabled?: boolean;
}) {
  const { t } = useLanguage();
  const labelId = useId();
  return (
    <div class="row switch-row">
      <div class="row-text">
        <span id={labelId} class="row-label">
          {label}
          {info && <InfoTip label={t('common.whatIsThis')}>{info}</InfoTip>}
        </span>
        {description && <span class="muted">{description}</span>}
      </div>
      <button
        type="button"
        role="switch"
        class="switch"
        aria-checked={checked}
        aria-labelledby={labelId}
        aria-busy={busy || undefined}
        disabled={busy || disabled}
        onClick={() => onChange(!checked)}
      />
    </div>
  );
}

export function CheckRow({
  label,
  description,
  checked,
  onChange,
  disabled = false,
}: {
  label: ComponentChildren;
  description?: ComponentChildren;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label class={`row check-row${disabled ? ' dimmed' : ''}`}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span class="row-text">
        <span class="row-label">{label}</span>
        {description && <span class="muted">{description}</span>}
      </span>
    </label>
  );
}

export interface SegmentedChoice<T extends string> {
  value: T;
  label: ComponentChildren;
}

/** One choice out of a few, as a radio group; the highlight slides to the chosen one. */
export function Segmented<T extends string>({ label, choices, value, onChange }: { label: string; choices: readonly SegmentedChoice<T>[]; value: T; onChange: (value: T) => void }) {
  const index = Math.max(0, choices.findIndex((c) => c.value === value));
  return (
    <div class="segmented" role="radiogroup" aria-label={label}>
      <span
        class="segmented-highlight"
        aria-hidden="true"
        style={{ width: `${100 / Math.max(1, choices.length)}%`, transform: `translateX(${index * 100}%)` }}
      />
      {choices.map((choice) => (
        <button key={choice.value} type="button" role="radio" aria-checked={choice.value === value} onClick={() => onChange(choice.value)}>
          {choice.label}
        </button>
      ))}
    </div>
  );
}

/** Sticks to the bottom of a form while it has changes. */
export function UnsavedBar({
  onDiscard,
  onSave,
  busy = false,
  disabled = false,
  saveLabel,
}: {
  onDiscard: () => void;
  onSave: () => void;
  busy?: boolean;
  /** Save cannot be pressed (Discard still can). */
  disabled?: boolean;
  saveLabel?: string;
}) {
  const { t } = useLanguage();
  return (
    <div class="unsaved-bar" role="region" aria-label={t('common.unsaved')}>
      <span>{t('common.unsaved')}</span>
      <button type="button" class="button" disabled={busy} onClick={onDiscard}>
        {t('common.discard')}
      </button>
      <BusyButton class="button primary" busy={busy} disabled={disabled} onClick={onSave}>
        {saveLabel ?? t('common.save')}
      </BusyButton>
    </div>
  );
}

/** A label, the current value and Change, which opens the editor below (then reads Done). */
export function ChangeRow({
  label,
  value,
  editing,
  onEditingChange,
  children,
}: {
  label: ComponentChildren;
  value: ComponentChildren;
  editing: boolean;
  onEditingChange: (editing: boolean) => void;
  children: ComponentChildren;
}) {
  const { t } = useLanguage();
  return (
    <div class="change-row">
      <div class="row">
        <div class="row-text">
          <span class="row-label">{label}</span>
          <span class="row-value">{value}</span>
        </div>
        <button type="button" class="button" aria-expanded={editing} onClick={() => onEditingChange(!editing)}>
          {editing ? t('common.done') : t('common.change')}
        </button>
      </div>
      {editing && <div class="change-editor">{children}</div>}
    </div>
  );
}
