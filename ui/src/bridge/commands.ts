// Every command the page sends the shell, typed by its arguments, and the one place that turns a
// command's name into the shell's. The helpers below are the commands the front end invokes
// directly, outside the Backend, and only in desktop mode. None of them throws: each failure
// turns into the answer its caller can live with.

import type { Shell } from "./shell";

type NoArgs = Record<string, never>;

/** Core operations: the shell hands their arguments, wrapped in {args}, to the core. */
export type CoreOperation =
  | "itemsAdd"
  | "itemsRemove"
  | "itemsClear"
  | "itemsList"
  | "recipeGet"
  | "recipeSet"
  | "overrideSet"
  | "plans"
  | "start"
  | "stop"
  | "redo"
  | "restore"
  | "queueState"
  | "housekeeping"
  | "previewEncode"
  | "backupsInfo"
  | "backupsClear"
  | "lightLimitSet";

/** The shell's own commands, each with the arguments it takes as they are sent. */
export interface ShellCommandArgs {
  appInfo: NoArgs;
  enginesInfo: NoArgs;
  revealPath: { path: string };
  revealBackups: NoArgs;
  revealNotices: NoArgs;
  updateStatus: NoArgs;
  updateCheck: NoArgs;
  updateInstall: NoArgs;
  supportStatus: NoArgs;
  supportDismiss: NoArgs;
  supportOpen: NoArgs;
  devFlags: NoArgs;
  devLog: { msg: string };
  settingsPath: NoArgs;
  takePendingOpen: NoArgs;
  systemPrefs: { prefs: { notify: boolean; texts: NotifyTexts } };
  notifyPermission: NoArgs;
  appQuit: NoArgs;
  appRelaunch: NoArgs;
  "window.close": NoArgs;
  "window.closeGuard": { on: boolean };
  "menu.set": { menus: readonly unknown[] };
  "menu.enable": { id: string; enabled: boolean };
}

export type ShellCommand = keyof ShellCommandArgs;

/** The shell's name of a command: `itemsAdd` gives `items_add`, `window.closeGuard` `window.close_guard`. */
export function wireName(command: CoreOperation | ShellCommand): string {
  return command.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
}

/** Runs a core operation; resolves with the raw reply, rejects with the raw rejection. */
export function invokeCore(shell: Shell, operation: CoreOperation, args: unknown): Promise<unknown> {
  return shell.invoke(wireName(operation), { args });
}

/** Runs a shell command; resolves with the raw reply, rejects with the raw rejection. */
export function invokeCommand<C extends ShellCommand>(shell: Shell, command: C, args: ShellCommandArgs[C]): Promise<unknown> {
  return shell.invoke(wireName(command), args);
}

export interface DevFlags {
  diag: boolean;
  autostart: boolean;
  autoquit: boolean;
  autocompare: boolean;
}

export const DEFAULT_DEV_FLAGS: Readonly<DevFlags> = Object.freeze({
  diag: false,
  autostart: false,
  autoquit: false,
  autocompare: false,
});

export const DEFAULT_SETTINGS_PATH = "settings.json";

export interface NotifyTexts {
  title: string;
  files: string;
  fileOne: string;
  saved: string;
  failed: string;
}

/** The answer merged over the defaults; a flag counts only when it is a boolean. */
export async function fetchDevFlags(shell: Shell): Promise<DevFlags> {
  const flags: DevFlags = { ...DEFAULT_DEV_FLAGS };
  try {
    const reply = await invokeCommand(shell, "devFlags", {});
    if (reply !== null && typeof reply === "object") {
      for (const key of Object.keys(flags) as (keyof DevFlags)[]) {
        const value = (reply as Record<string, unknown>)[key];
        if (typeof value === "boolean") flags[key] = value;
      }
    }
  } catch {
    // defaults
  }
  return flags;
}

export function devLog(shell: Shell, msg: string): void {
  invokeCommand(shell, "devLog", { msg }).catch(() => undefined);
}

export async function settingsPath(shell: Shell): Promise<string> {
  try {
    const reply = await invokeCommand(shell, "settingsPath", {});
    return typeof reply === "string" ? reply : DEFAULT_SETTINGS_PATH;
  } catch {
    return DEFAULT_SETTINGS_PATH;
  }
}

export async function takePendingOpen(shell: Shell): Promise<string[]> {
  try {
    const reply = await invokeCommand(shell, "takePendingOpen", {});
    return Array.isArray(reply) ? reply.filter((path): path is string => typeof path === "string") : [];
  } catch {
    return [];
  }
}

export async function systemPrefs(shell: Shell, notify: boolean, texts: NotifyTexts): Promise<void> {
  try {
    await invokeCommand(shell, "systemPrefs", { prefs: { notify, texts } });
  } catch {
    console.warn("[system] system_prefs failed");
  }
}

/** True only for a granted permission; a failure or any other answer is a refusal. */
export async function notifyPermission(shell: Shell | null): Promise<boolean> {
  if (!shell) return true;
  try {
    return (await invokeCommand(shell, "notifyPermission", {})) === true;
  } catch {
    return false;
  }
}

export function appQuit(shell: Shell): Promise<unknown> {
  return invokeCommand(shell, "appQuit", {});
}

export function appRelaunch(shell: Shell): Promise<unknown> {
  return invokeCommand(shell, "appRelaunch", {});
}

/** Closes the window. */
export function windowClose(shell: Shell): Promise<unknown> {
  return invokeCommand(shell, "window.close", {});
}

/** While on, the shell holds the window's close requests for the page to answer. */
export function windowCloseGuard(shell: Shell, on: boolean): Promise<unknown> {
  return invokeCommand(shell, "window.closeGuard", { on });
}
