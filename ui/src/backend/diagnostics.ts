// Development diagnostics: one-line texts through dev_log while the diag flag is on. The back
// end discards them; they exist for the developer's terminal.

import type { Shell } from "../bridge/shell";
import { devLog } from "../bridge/commands";

export interface Diagnostics {
  log(line: string): void;
  remove(): void;
}

let installed: Diagnostics | null = null;

const describe = (value: unknown) => (value instanceof Error ? `${value.name}: ${value.message}` : String(value));

/** Installs the diagnostics at most once per page life. */
export function installDiagnostics(shell: Shell): Diagnostics {
  if (installed) return installed;
  const log = (line: string) => devLog(shell, line);
  const onError = (event: ErrorEvent) => log(`error: ${event.message}`);
  const onRejection = (event: PromiseRejectionEvent) => log(`unhandled rejection: ${describe(event.reason)}`);
  const consoleError = console.error;
  console.error = (...args: unknown[]) => {
    consoleError.apply(console, args);
    log(`console.error: ${args.map(describe).join(" ")}`);
  };
  const hasWindow = typeof window !== "undefined";
  if (hasWindow) {
    window.addEventListener("error", onError);
    window.addEventListener("unhandledrejection", onRejection);
  }
  const diagnostics: Diagnostics = {
    log,
    remove() {
      console.error = consoleError;
      if (hasWindow) {
        window.removeEventListener("error", onError);
        window.removeEventListener("unhandledrejection", onRejection);
      }
      installed = null;
    },
  };
  installed = diagnostics;
  return diagnostics;
}
