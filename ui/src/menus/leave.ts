// The one guard on every way out: quitting, closing the window and relaunching ask first while
// the list is busy, and stop the run before leaving.

import { appQuit, appRelaunch } from "../backend/commands";
import type { Shell } from "../bridge/shell";
import { translate } from "../i18n/translate";
import type { App } from "../stores/app";
import { isBusy } from "../stores/list";

/** The shell's close request while the page listens; the page answers with CLOSE_COMMAND. */
export const CLOSE_REQUESTED = "close-requested";
export const CLOSE_GUARD_COMMAND = "window.close_guard";
export const CLOSE_COMMAND = "window.close";
export const RELAUNCH_REQUESTED = "relaunch-requested";

export interface LeaveGuard {
  confirmLeave(): Promise<boolean>;
  quit(): Promise<void>;
  /** Answers whether the window may close now. */
  closeRequested(): Promise<boolean>;
  relaunch(): Promise<void>;
}

export function createLeaveGuard(app: App, reload: () => void = () => location.reload()): LeaveGuard {
  let exiting = false;
  let relaunching = false;
  const text = (key: string) => translate(app.locale.store.getState().locale, key);

  async function confirmLeave(): Promise<boolean> {
    if (!isBusy(app.list.get())) return true;
    const yes = await app.confirm({ title: text("quit.title"), cancel: text("common.cancel"), confirm: text("quit.confirm") });
    if (!yes) return false;
    await app.actions.stopRun().catch(() => undefined);
    return true;
  }

  return {
    confirmLeave,
    async quit() {
      if (!(await confirmLeave())) return;
      if (app.shell) await appQuit(app.shell).catch(() => undefined);
    },
    async closeRequested() {
      if (exiting || !isBusy(app.list.get())) return true;
      if (!(await confirmLeave())) return false;
      exiting = true;
      if (app.shell) await appQuit(app.shell).catch(() => undefined);
      return false;
    },
    async relaunch() {
      if (!app.shell) {
        reload();
        return;
      }
      if (relaunching || exiting) return;
      relaunching = true;
      try {
        if (!(await confirmLeave())) return;
        exiting = true;
        try {
          await appRelaunch(app.shell);
        } catch (error) {
          exiting = false;
          throw error;
        }
      } finally {
        relaunching = false;
      }
    },
  };
}

/** Desktop mode: the close guard and the relaunch listener, for the page's life. */
export function startLeaveGuard(guard: LeaveGuard, shell: Shell | null): () => void {
  if (!shell) return () => undefined;
  let stopped = false;
  const unlisten: Array<() => void> = [];
  const track = (promise: Promise<() => void>) =>
    promise.then((stop) => (stopped ? stop() : unlisten.push(stop)), () => undefined);
  track(
    shell.listen(CLOSE_REQUESTED, () => {
      void guard.closeRequested().then((close) => {
        if (close) shell.invoke(CLOSE_COMMAND, {}).catch(() => undefined);
      });
    }),
  );
  track(
    shell.listen(RELAUNCH_REQUESTED, () => {
      guard.relaunch().catch((error: unknown) => console.warn("[updater] relaunch failed", error));
    }),
  );
  shell.invoke(CLOSE_GUARD_COMMAND, { on: true }).catch(() => undefined);
  return () => {
    stopped = true;
    for (const stop of unlisten) stop();
    shell.invoke(CLOSE_GUARD_COMMAND, { on: false }).catch(() => undefined);
  };
}
