// The window's keyboard dispatcher: table rows run their actions with the source "key".

import type { ActionRegistry } from "./registry";
import { isControl, isTextField, matchShortcuts, type KeyPress } from "./shortcuts";

let suppressed = 0;

/** Modal dialogs raise this while open; shortcuts are ignored meanwhile. Returns the release. */
export function suppressShortcuts(): () => void {
  suppressed += 1;
  let released = false;
  return () => {
    if (!released) {
      released = true;
      suppressed -= 1;
    }
  };
}

export function handleKeyPress(
  event: KeyPress & { defaultPrevented: boolean; isComposing: boolean; preventDefault(): void },
  focused: Element | null,
  registry: ActionRegistry,
  mac: boolean,
): boolean {
  if (event.defaultPrevented || suppressed > 0 || event.isComposing) return false;
  const rows = matchShortcuts(event, { inText: isTextField(focused), onControl: isControl(focused) }, mac);
  for (const row of rows) {
    if (registry.run(row.action, "key")) {
      event.preventDefault();
      return true;
    }
  }
  return false;
}

/** Listens on the window after the page's own handlers; returns the stop function. */
export function startKeyboard(registry: ActionRegistry, mac: boolean): () => void {
  const onKey = (event: KeyboardEvent) => {
    handleKeyPress(event, document.activeElement, registry, mac);
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}
