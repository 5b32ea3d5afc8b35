// What the front end needs from the desktop shell. The desktop implementation talks to the
// injected bridge (shellGlobal.ts); tests use the fake (fakeShell.ts).

export type Unlisten = () => void;

export type WindowTheme = "light" | "dark" | null;

/** One key-value store file of the shell. */
export interface KeyValueStore {
  /** The stored value, or undefined when the key is absent. */
  get(key: string): Promise<unknown>;
  /** Keeps the value; the file follows after the store's automatic-save delay. */
  set(key: string, value: unknown): Promise<void>;
  /** Writes the file now. */
  save(): Promise<void>;
  /** Called with the new value after every change of key. */
  onKeyChange(key: string, handler: (value: unknown) => void): Promise<Unlisten>;
  /** Called with the shell's message when an automatic save of this file fails. */
  onSaveError(handler: (message: string) => void): Promise<Unlisten>;
}

export type DragDropType = "enter" | "over" | "leave" | "drop";

/** A drag over the window from outside, as the shell reports it; paths are the dragged files. */
export interface DragDropEvent {
  type: DragDropType;
  paths: string[];
}

export interface OpenDialogOptions {
  /** Folders instead of files. */
  directory: boolean;
  multiple: boolean;
}

/** The shell's event for drags from outside; the dot keeps it apart from command events. */
export const DRAG_DROP_EVENT = "window.drag-drop";

/** The shell's event for a store file whose automatic save failed: {path, code, message}. */
export const STORE_SAVE_FAILED_EVENT = "store.save-failed";

/** The message of a failed save of the store at path, or null when the payload is another's. */
export function saveFailureOf(payload: unknown, path: string): string | null {
  if (payload === null || typeof payload !== "object") return null;
  const { path: failed, message } = payload as { path?: unknown; message?: unknown };
  if (failed !== path) return null;
  return typeof message === "string" ? message : "";
}

const DRAG_TYPES: readonly string[] = ["enter", "over", "leave", "drop"];

/** A drag payload as the page accepts it, or null. */
export function parseDragDrop(payload: unknown): DragDropEvent | null {
  if (payload === null || typeof payload !== "object") return null;
  const { type, paths } = payload as { type?: unknown; paths?: unknown };
  if (typeof type !== "string" || !DRAG_TYPES.includes(type)) return null;
  const list = Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string") : [];
  return { type: type as DragDropType, paths: list };
}

export interface Shell {
  /**
   * Invokes a command by name with one JSON argument object. Resolves with the reply; rejects
   * with the raw rejection value: a {code, message} object for a command failure, anything else
   * (usually text) for a failure of the shell itself.
   */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Listens to a named event from any source. Resolves, once the shell has taken the listener,
   * with the function that removes it.
   */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** Opens the store file at path, saving autoSaveMs after a change, without defaults. */
  openStore(path: string, options: { autoSaveMs: number }): Promise<KeyValueStore>;
  /** Sets the window's own theme; null follows the system. */
  setTheme(theme: WindowTheme): Promise<void>;
  /** Listens to drags of files from outside the window. */
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
  /** The native open dialog; resolves with the chosen paths, empty when cancelled. */
  openDialog(options: OpenDialogOptions): Promise<string[]>;
}
