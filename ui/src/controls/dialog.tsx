// Modal dialogs: a dimmed backdrop, a title that names the dialog, focus kept inside while
// open and given back on closing.

import type { ComponentChildren } from 'preact';
import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import { useLanguage } from '../lib/language';
import { BusyButton } from './marks';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export type DialogSize = 'md' | 'lg' | 'xl';

export interface ModalDialogProps {
  open: boolean;
  onClose: () => void;
  title: string;
  description?: ComponentChildren;
  children?: ComponentChildren;
  footer?: ComponentChildren;
  size?: DialogSize;
  /** Escape and a press on the backdrop close it (default). */
  dismissable?: boolean;
  closeButton?: boolean;
  class?: string;
}

export function ModalDialog(props: ModalDialogProps) {
  return props.open ? <OpenDialog {...props} /> : null;
}

function OpenDialog({
  onClose,
  title,
  description,
  children,
  footer,
  size = 'md',
  dismissable = true,
  closeButton = false,
  class: extra,
}: ModalDialogProps) {
  const { t } = useLanguage();
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();

  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const dialog = box.current;
    const first = dialog?.querySelector<HTMLElement>('[data-autofocus]');
    (first ?? dialog)?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      if (!event.defaultPrevented && dismissable) {
        event.preventDefault();
        onClose();
      }
    } else if (event.key === 'Tab' && box.current) {
      event.stopPropagation();
      const inside = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.closest('[hidden]'));
      if (inside.length === 0) {
        event.preventDefault();
        return;
      }
      const first = inside[0];
      const last = inside[inside.length - 1];
      const active = document.activeElement;
      if (event.shiftKey && (active === first || active === box.current)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && active === last) {
        event.preventDefault();
        first.focus();
      }
    }
  };

  return (
    <div
      class="backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && dismissable) onClose();
      }}
    >
      <div
        ref={box}
        class={`dialog ${size}${extra ? ` ${extra}` : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <header class="dialog-head">
          <h2 id={titleId}>{title}</h2>
          {closeButton && (
            <button type="button" class="icon-button" aria-label={t('common.close')} disabled={!dismissable} onClick={onClose}>
              ×
            </button>
          )}
        </header>
        {description && (
          <p id={descriptionId} class="dialog-description">
            {description}
          </p>
        )}
        <div class="dialog-body">{children}</div>
        {footer && <footer class="dialog-foot">{footer}</footer>}
      </div>
    </div>
  );
}

/** The primary Close button of a dialog's footer, focused when the dialog opens. */
export function DialogCloseButton({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  return (
    <button type="button" class="button primary" data-autofocus onClick={onClose}>
      {t('common.close')}
    </button>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  onClose: () => void;
  title: string;
  description?: ComponentChildren;
  children?: ComponentChildren;
  confirmLabel: string;
  onConfirm: () => void;
  danger?: boolean;
  /** While the action runs the dialog cannot be dismissed. */
  pending?: boolean;
}

export function ConfirmDialog({ open, onClose, title, description, children, confirmLabel, onConfirm, danger, pending = false }: ConfirmDialogProps) {
  const { t } = useLanguage();
  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      title={title}
      description={description}
      dismissable={!pending}
      footer={
        <>
          <button type="button" class="button" disabled={pending} onClick={onClose}>
            {t('common.cancel')}
          </button>
          <BusyButton class={danger ? 'button danger' : 'button primary'} busy={pending} autofocus onClick={onConfirm}>
            {confirmLabel}
          </BusyButton>
        </>
      }
    >
      {children}
    </ModalDialog>
  );
}
