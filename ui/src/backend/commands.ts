// Commands the front end invokes directly, outside the Backend, and only in desktop mode. None of
// them throws: each failure turns into the answer its caller can live with.

import type { Shell } from "../bridge/shell";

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
    const reply = await shell.invoke("dev_flags", {});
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
  shell.invoke("dev_log", { msg }).catch(() => undefined);
}

export async function settingsPath(shell: Shell): Promise<string> {
  try {
    const reply = await shell.invoke("settings_path", {});
    return typeof reply === "string" ? reply : DEFAULT_SETTINGS_PATH;
  } catch {
    return DEFAULT_SETTINGS_PATH;
  }
}

export async function takePendingOpen(shell: Shell): Promise<string[]> {
  try {
    const reply = await shell.invoke("take_pending_open", {});
    return Array.isArray(reply) ? reply.filter((path): path is string => typeof path === "string") : [];
  } catch {
    return [];
  }
}

export async function systemPrefs(shell: Shell, notify: boolean, texts: NotifyTexts): Promise<void> {
  try {
    await shell.invoke("system_prefs", { prefs: { notify, texts } });
  } catch {
    console.warn("[system] system_prefs failed");
  }
}

/** True only for a granted permission; a failure or any other answer is a refusal. */
export async function notifyPermission(shell: Shell | null): Promise<boolean> {
  if (!shell) return true;
  try {
    return (await shell.invoke("notify_permission", {})) === true;
  } catch {
    return false;
  }
}

export function appQuit(shell: Shell): Promise<unknown> {
  return shell.invoke("app_quit", {});
}

export function appRelaunch(shell: Shell): Promise<unknown> {
  return shell.invoke("app_relaunch", {});
}

export function titlebarDoubleClick(shell: Shell): void {
  shell.invoke("titlebar_double_click", {}).catch(() => undefined);
}
