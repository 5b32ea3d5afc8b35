/*
 * The bridge object that the desktop shell injects into the page.
 *
 * The shell adds a user script that runs at document start, in the top frame only, before any
 * page script (the file ui/shell/bridge-inject.js, embedded as it is):
 *
 *   window.__QUILLMARK_SHELL__ = {
 *     protocol: 1,
 *     post: (text) => window.webkit.messageHandlers.quillmark.postMessage(text),
 *     onEvent: null,
 *     deliver(events) { for each [name, payload] of events, in order: onEvent(name, payload) },
 *   };
 *
 * The page runs in desktop mode exactly when this global is present; without it (an ordinary
 * browser) it runs in browser mode with the fake back end.
 *
 * Requests. `post` takes one JSON text and answers a promise of one JSON text (the script
 * message handler "quillmark", registered with reply):
 *
 *   request  {"cmd": "<name>", "args": {...}}
 *   reply    {"ok": <value>}    success; <value> is the command's JSON reply, null when it has none
 *            {"err": <value>}   failure; <value> is {"code": "...", "message": "..."} when the
 *                               command failed, or a plain JSON string for the shell's own
 *                               failures (unknown command, malformed request)
 *
 * A promise that rejects, or a reply text of any other shape, is a shell failure.
 *
 * "cmd" is either an IPC command by its snake_case name ("items_add", "dev_flags", ...), whose
 * "args" is the command's one argument object exactly as the page built it (core commands carry
 * {"args": {...}}, see the back-end client), or one of the shell's own page facilities, whose
 * names hold a dot so that they never meet a command name:
 *
 *   "store.load"        {"path", "autoSaveMs"}   open the key-value store file at path (a bare
 *                                                file name lies in the data folder); a missing
 *                                                file is an empty store. Reply null.
 *   "store.get"         {"path", "key"}          reply {"value": <json>}, or {} when the key is
 *                                                absent
 *   "store.set"         {"path", "key", "value"} keep the value; the shell writes the whole file
 *                                                autoSaveMs after the last change. Reply null.
 *   "store.save"        {"path"}                 write the file now. Reply null.
 *   "window.set_theme"  {"theme"}                "light", "dark", or null for the system theme.
 *                                                Reply null.
 *   "dialog.open"       {"directory", "multiple"} the native open dialog for files (or folders
 *                                                when directory is true). Reply: the chosen
 *                                                absolute paths, [] when cancelled.
 *
 * Events. The shell delivers the events it has pending together, a few in each script (at most
 * 8, within 16 KiB unless one event is bigger), on the main thread, in emit order and in line
 * with the replies (neither overtakes the other). It sends nothing more until the page has run
 * a script:
 *
 *   window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.deliver &&
 *     window.__QUILLMARK_SHELL__.deliver(JSON.parse('[["<event name>", <payload>], ...]'));
 *
 * (the events' JSON text in a string literal, its quotes and backslashes escaped: parsed as
 * data rather than compiled as script). `deliver` hands each event to `onEvent` in order; one
 * whose listener throws does not keep the rest from it.
 *
 * The page sets `onEvent` when it first listens; events emitted before that are not kept.
 *
 * Drags of files from outside the window never reach WebKit: the shell takes them and sends the
 * event "window.drag-drop" with {"type": "enter" | "over" | "leave" | "drop", "paths": [...]}.
 */

export const SHELL_GLOBAL_NAME = "__QUILLMARK_SHELL__";

export interface QuillmarkShellGlobal {
  /** Version of this contract; 1. */
  readonly protocol: number;
  /** Sends one request text; resolves with one reply text. */
  post(message: string): Promise<string>;
  /** Set by the page; called once per event, in order. */
  onEvent: ((event: string, payload: unknown) => void) | null;
  /** Called by the shell with the events it had pending, [[name, payload], ...]. */
  deliver?(events: [string, unknown][]): void;
}

declare global {
  // eslint-disable-next-line no-var
  var __QUILLMARK_SHELL__: QuillmarkShellGlobal | undefined;
}

/** The injected bridge, or null in an ordinary browser. */
export function shellGlobal(scope: object = globalThis): QuillmarkShellGlobal | null {
  const value = (scope as Record<string, unknown>)[SHELL_GLOBAL_NAME];
  return value === undefined || value === null ? null : (value as QuillmarkShellGlobal);
}

/** Desktop mode: the shell's bridge is present in the page's global scope. */
export function isDesktopMode(scope: object = globalThis): boolean {
  return shellGlobal(scope) !== null;
}
