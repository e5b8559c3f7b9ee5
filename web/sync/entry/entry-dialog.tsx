// The modal frame of the entry screen's dialogs: a backdrop, a panel marked
// aria-modal (which the switch guards count as an open dialog), Escape to
// close, Tab kept inside, and the focus handed back where it was on close.

import { type KeyboardEvent, type ReactNode, useEffect, useRef } from 'react';
import './entry-dialog.css';

export interface EntryDialogProps {
  id: string;
  /** The id of the element naming the dialog (its heading). */
  labelledBy: string;
  busy: boolean;
  /** "alertdialog" for a confirmation of something that cannot be undone. */
  role?: 'dialog' | 'alertdialog';
  /** Escape calls it; the caller decides whether closing is allowed now. */
  onClose: () => void;
  children: ReactNode;
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

export function EntryDialog({ id, labelledBy, busy, role = 'dialog', onClose, children }: EntryDialogProps) {
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const before = document.activeElement;
    const element = panel.current;
    const first = element?.querySelector<HTMLElement>('[data-autofocus]') ?? element?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? element)?.focus();
    return () => {
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, []);

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Escape') {
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== 'Tab' || panel.current === null) return;
    const items = [...panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  return (
    <div className="entry-dialog__backdrop">
      <div
        id={id}
        ref={panel}
        className="entry-dialog"
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-busy={busy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
