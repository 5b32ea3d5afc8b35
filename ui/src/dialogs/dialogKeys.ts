// Keys while a dialog is active: taken on the window before any other handler and kept from the
// page. Tab cycles inside the dialog, Enter presses the focused or primary button, Escape leaves.

import { isTextField } from "../controls/shortcuts";

const FOCUSABLE = "button, input, textarea, select, a[href], [tabindex]";

export function focusables(dialog: HTMLElement): HTMLElement[] {
  return Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((element) => {
    if (element.tabIndex < 0) return false;
    if ((element as HTMLButtonElement).disabled) return false;
    return !element.closest("[data-hidden], [aria-hidden='true']");
  });
}

/** The element Tab (or Shift+Tab) leads to from `focused`, wrapping around. */
export function tabTarget(list: readonly HTMLElement[], focused: Element | null, back: boolean): HTMLElement | null {
  if (list.length === 0) return null;
  const at = focused ? list.indexOf(focused as HTMLElement) : -1;
  if (at < 0) return back ? list[list.length - 1]! : list[0]!;
  return list[(at + (back ? -1 : 1) + list.length) % list.length]!;
}

export interface DialogKeyOptions {
  dialog: () => HTMLElement | null;
  onEscape(): void;
  primary: () => HTMLButtonElement | null;
}

/** Installs the dialog's key handler; returns the stop function. */
export function startDialogKeys(options: DialogKeyOptions): () => void {
  const onKey = (event: KeyboardEvent) => {
    const dialog = options.dialog();
    if (!dialog) return;
    const focused = document.activeElement;
    const inside = focused !== null && dialog.contains(focused) && focused !== dialog;
    const inText = inside && isTextField(focused);
    if (event.isComposing) {
      if (!inText) event.stopImmediatePropagation();
      return;
    }
    const command = event.metaKey || event.ctrlKey;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopImmediatePropagation();
      options.onEscape();
      return;
    }
    if (event.key === "Tab") {
      event.preventDefault();
      event.stopImmediatePropagation();
      tabTarget(focusables(dialog), inside ? focused : null, event.shiftKey)?.focus();
      return;
    }
    if (event.key === "Enter" && !command && !event.altKey) {
      if (inText) {
        event.stopImmediatePropagation();
        return;
      }
      event.preventDefault();
      event.stopImmediatePropagation();
      const button = inside && focused instanceof HTMLButtonElement && !focused.disabled ? focused : options.primary();
      button?.click();
      return;
    }
    if (!inside) {
      event.stopImmediatePropagation();
      if (focused !== dialog && !command) event.preventDefault();
      return;
    }
    event.stopImmediatePropagation();
  };
  window.addEventListener("keydown", onKey, { capture: true });
  return () => window.removeEventListener("keydown", onKey, { capture: true });
}
