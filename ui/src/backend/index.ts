// The page's one back end, chosen once when the code loads: the desktop client when the shell's
// bridge is present, else the browser-mode fake, loaded on demand.

import { createDesktopShell } from "../bridge/desktopShell";
import type { Shell } from "../bridge/shell";
import { shellGlobal } from "../bridge/shellGlobal";
import { createDesktopBackend } from "./desktopBackend";
import type { Backend } from "./types";

const bridge = shellGlobal();

/** The desktop shell, or null in browser mode. */
export const shell: Shell | null = bridge ? createDesktopShell(bridge) : null;

let chosen: Backend | null = shell ? createDesktopBackend(shell) : null;

const loading: Promise<Backend> = chosen
  ? Promise.resolve(chosen)
  : import("./mock/index").then((module) => {
      chosen = module.mockBackend;
      return chosen;
    });

/** Resolves with the page's back end. */
export function loadBackend(): Promise<Backend> {
  return loading;
}

/** The page's back end; only after loadBackend() has resolved. */
export function backend(): Backend {
  if (!chosen) throw new Error("the back end is not loaded yet");
  return chosen;
}

export * from "./types";
