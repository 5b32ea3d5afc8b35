// The one guard on every way out: quitting, closing the window and relaunching ask first while
// the list is busy, and stop the run before leaving.

import { appQuit, appRelaunch, windowClose, windowCloseGuard } from "../bridge/commands";
import type { Shell } from "../bridge/shell";
import { translate } from "../i18n/translate";
import type { App } from "../stores/app";
import { isBusy } from "../stores/list";

/** The shell's close request while the page listens; the page answers with windowClose. */
export const CLOSE_REQUESTED = "close-requested";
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
    await app.actions.stopRun().catch((error: unknown) => reportLeaveFailure("stopping the run", error));
    return true;
  }

  return {
    confirmLeave,
    async quit() {
      if (!(await confirmLeave())) return;
      if (app.shell) await quitApp(app.shell);
    },
    async closeRequested() {
      if (exiting || !isBusy(app.list.get())) return true;
      if (!(await confirmLeave())) return false;
      exiting = true;
      // The quit takes the window along; when it fails, the window closes the usual way.
      return app.shell ? !(await quitApp(app.shell)) : false;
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

/**
 * A step of leaving that failed, on the page's error path (the development log takes
 * console.error while diagnostics are on). Leaving goes on: the user asked to go.
 */
function reportLeaveFailure(step: string, error: unknown): void {
  console.error(`[leave] ${step} failed:`, error);
}

/** Quits the application; false, after reporting it, when the shell refused. */
async function quitApp(shell: Shell): Promise<boolean> {
  try {
    await appQuit(shell);
    return true;
  } catch (error) {
    reportLeaveFailure("app_quit", error);
    return false;
  }
}

/** Closes the window; when the shell refuses, quits instead, as the window is the application. */
async function closeWindow(shell: Shell): Promise<void> {
  try {
    await windowClose(shell);
  } catch (error) {
    reportLeaveFailure("window.close", error);
    await quitApp(shell);
  }
}

/**
 * Desktop mode: the close guard and the relaunch listener, for the page's life. The shell holds
 * close requests for the page only once the page listens to them.
 */
export function startLeaveGuard(guard: LeaveGuard, shell: Shell | null): () => void {
  if (!shell) return () => undefined;
  let stopped = false;
  let guarding = false;
  const unlisten: Array<() => void> = [];
  const setGuard = (on: boolean) =>
    windowCloseGuard(shell, on).catch((error: unknown) => reportLeaveFailure(`window.close_guard ${on}`, error));
  const track = (promise: Promise<() => void>, event: string) =>
    promise.then(
      (stop) => {
        if (stopped) stop();
        else unlisten.push(stop);
        return !stopped;
      },
      (error: unknown) => {
        reportLeaveFailure(`listening to ${event}`, error);
        return false;
      },
    );
  void track(
    shell.listen(CLOSE_REQUESTED, () => {
      void guard.closeRequested().then((close) => (close ? closeWindow(shell) : undefined));
    }),
    CLOSE_REQUESTED,
  ).then((listening) => {
    if (!listening || stopped) return;
    guarding = true;
    void setGuard(true);
  });
  void track(
    shell.listen(RELAUNCH_REQUESTED, () => {
      guard.relaunch().catch((error: unknown) => console.warn("[updater] relaunch failed", error));
    }),
    RELAUNCH_REQUESTED,
  );
  return () => {
    stopped = true;
    for (const stop of unlisten) stop();
    if (guarding) void setGuard(false);
  };
}
