// The keyboard shortcut table, its matcher and the one formatter for shortcut hints.

export interface ShortcutRow {
  action: string;
  code: string;
  mod?: boolean;
  shift?: boolean;
  alt?: boolean;
  inText?: boolean;
  repeat?: boolean;
  notOnControls?: boolean;
}

const row = (action: string, code: string, flags: Omit<ShortcutRow, "action" | "code"> = {}): ShortcutRow => ({ action, code, ...flags });

export const SHORTCUTS: readonly ShortcutRow[] = [
  row("options.toggle", "KeyO", { mod: true, alt: true, inText: true }),
  row("settings.toggle", "Comma", { mod: true, inText: true }),
  row("settings.close", "Escape"),
  row("files.add", "KeyO", { mod: true, inText: true }),
  row("files.addFolder", "KeyO", { mod: true, shift: true, inText: true }),
  row("queue.start", "Enter", { mod: true, inText: true }),
  row("queue.start", "NumpadEnter", { mod: true, inText: true }),
  row("queue.stop", "Period", { mod: true, inText: true }),
  row("list.selectAll", "KeyA", { mod: true }),
  row("list.up", "ArrowUp", { repeat: true }),
  row("list.down", "ArrowDown", { repeat: true }),
  row("list.extendUp", "ArrowUp", { shift: true, repeat: true }),
  row("list.extendDown", "ArrowDown", { shift: true, repeat: true }),
  row("compare.close", "Escape"),
  row("compare.toggle", "Space", { notOnControls: true }),
  row("compare.fit", "Digit0"),
  row("compare.fit", "Numpad0"),
  row("compare.actual", "Digit1"),
  row("compare.actual", "Numpad1"),
  row("compare.left", "ArrowLeft", { repeat: true, notOnControls: true }),
  row("compare.right", "ArrowRight", { repeat: true, notOnControls: true }),
  row("compare.leftBig", "ArrowLeft", { shift: true, repeat: true, notOnControls: true }),
  row("compare.rightBig", "ArrowRight", { shift: true, repeat: true, notOnControls: true }),
  row("compare.framePrev", "Comma", { repeat: true }),
  row("compare.frameNext", "Period", { repeat: true }),
  row("compare.secondPrev", "Comma", { shift: true, repeat: true }),
  row("compare.secondNext", "Period", { shift: true, repeat: true }),
  row("list.escape", "Escape"),
  row("items.remove", "Backspace", { mod: true }),
  row("items.remove", "Delete"),
  row("items.reveal", "KeyR", { mod: true }),
  row("list.clear", "KeyK", { mod: true, shift: true }),
];

export interface KeyPress {
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  repeat: boolean;
}

export interface FocusFacts {
  inText: boolean;
  onControl: boolean;
}

/** The rows a press matches, in table order. mod is Command on a Mac and Control elsewhere. */
export function matchShortcuts(press: KeyPress, focus: FocusFacts, mac: boolean): ShortcutRow[] {
  if (mac ? press.ctrlKey : press.metaKey) return [];
  const mod = mac ? press.metaKey : press.ctrlKey;
  return SHORTCUTS.filter(
    (entry) =>
      entry.code === press.code &&
      !!entry.mod === mod &&
      !!entry.shift === press.shiftKey &&
      !!entry.alt === press.altKey &&
      (!focus.inText || entry.inText) &&
      (!focus.onControl || !entry.notOnControls) &&
      (!press.repeat || entry.repeat),
  );
}

const NOT_TEXT_INPUTS = new Set(["button", "checkbox", "radio", "range", "color", "submit", "reset", "file", "image"]);
const CONTROL_INPUTS = new Set(["button", "checkbox", "radio", "range", "submit", "reset", "color", "file", "image"]);
const CONTROL_ROLES = new Set(["button", "radio", "checkbox", "slider", "menuitem", "switch"]);

export function isTextField(element: Element | null): boolean {
  if (!element) return false;
  if ((element as HTMLElement).isContentEditable) return true;
  const tag = element.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  return tag === "INPUT" && !NOT_TEXT_INPUTS.has((element as HTMLInputElement).type);
}

export function isControl(element: Element | null): boolean {
  if (!element) return false;
  const tag = element.tagName;
  if (tag === "BUTTON" || tag === "SELECT" || tag === "A") return true;
  if (tag === "INPUT" && CONTROL_INPUTS.has((element as HTMLInputElement).type)) return true;
  return CONTROL_ROLES.has(element.getAttribute("role") ?? "");
}

export interface HintKeys {
  key: string;
  mod?: boolean;
  shift?: boolean;
  alt?: boolean;
}

const MAC_KEYS: Record<string, string> = { Enter: "↩", Escape: "⎋", Backspace: "⌫", Comma: ",", Period: "." };
const OTHER_KEYS: Record<string, string> = { Escape: "Esc", Comma: ",", Period: "." };

/** The key caps of a shortcut, in the order they are written: ⌥ ⇧ ⌘ K on a Mac, Ctrl Shift Alt K elsewhere. */
export function hintCaps(keys: HintKeys, mac: boolean): string[] {
  const parts: string[] = [];
  if (mac) {
    if (keys.alt) parts.push("⌥");
    if (keys.shift) parts.push("⇧");
    if (keys.mod) parts.push("⌘");
    parts.push(MAC_KEYS[keys.key] ?? keys.key);
    return parts;
  }
  if (keys.mod) parts.push("Ctrl");
  if (keys.shift) parts.push("Shift");
  if (keys.alt) parts.push("Alt");
  parts.push(OTHER_KEYS[keys.key] ?? keys.key);
  return parts;
}

/** A shortcut hint: "⇧⌘K" on a Mac, "Ctrl+Shift+K" elsewhere. */
export function formatHint(keys: HintKeys, mac: boolean): string {
  return hintCaps(keys, mac).join(mac ? "" : "+");
}

/** The hints the screens show, by name. */
export const HINTS = {
  settings: { key: "Comma", mod: true },
  back: { key: "Escape" },
  clear: { key: "K", mod: true, shift: true },
  add: { key: "O", mod: true },
  addFolder: { key: "O", mod: true, shift: true },
  options: { key: "O", mod: true, alt: true },
  stop: { key: "Period", mod: true },
  start: { key: "Enter", mod: true },
  compare: { key: "Space" },
  reveal: { key: "R", mod: true },
  remove: { key: "Backspace", mod: true },
} as const satisfies Record<string, HintKeys>;

