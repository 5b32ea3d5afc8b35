// The updater's and the support prompt's state on the page: the automatic and manual checks,
// the install with its progress, the relaunch, and the support watcher with its visibility rule.

import { createStore, type StoreApi } from "zustand/vanilla";
import type { Backend } from "../backend/types";
import type { UpdateProgress } from "../ipc/records";

export type UpdatePhase =
  | "idle" | "checking" | "available" | "upToDate" | "checkFailed" | "downloading" | "downloadFailed" | "installed";

export interface UpdateState {
  configured: boolean;
  phase: UpdatePhase;
  version: string | null;
  progress: UpdateProgress | null;
  notice: boolean;
  reopenFailed: boolean;
}

export interface SupportState {
  configured: boolean;
  due: boolean;
  dueAtLaunch: boolean;
  ready: boolean;
  updateShown: boolean;
  closed: boolean;
}

export const DAY_MS = 86_400_000;

/** An automatic check is due without a time, with one in the future, or a day or more after it. */
export function checkDue(checkedAt: number | null, now: number): boolean {
  return checkedAt === null || checkedAt > now || now - checkedAt >= DAY_MS;
}

/** The download's fraction, or null while unknown. */
export function downloadFraction(progress: UpdateProgress | null): number | null {
  if (!progress || progress.total === null || !(progress.total > 0)) return null;
  return Math.min(1, Math.max(0, progress.done / progress.total));
}

export const supportVisible = (s: SupportState) =>
  s.configured && s.ready && s.dueAtLaunch && s.due && !s.updateShown && !s.closed;

export const bannerVisible = (u: UpdateState) => u.configured && u.notice;

export interface FlowDeps {
  backend: Pick<Backend, "updateStatus" | "updateCheck" | "updateInstall" | "onUpdateProgress" | "supportStatus" | "supportDismiss" | "supportOpen">;
  /** The guarded relaunch. */
  relaunch(): Promise<void>;
  showToast(message: string): void;
  text(key: string): string;
}

export interface Flows {
  update: StoreApi<UpdateState>;
  support: StoreApi<SupportState>;
  /** Start-up: status, the automatic check when due, then (after `settled`) the support watcher's readiness. */
  start(options: { checkUpdates: boolean; checkedAt: number | null; now: number; keepCheckTime(at: number): Promise<void>; idle(): Promise<void> }): Promise<void>;
  check(manual: boolean): Promise<void>;
  install(): Promise<void>;
  reopen(): Promise<void>;
  dismissBanner(): void;
  refreshSupport(): Promise<void>;
  openSupport(): Promise<void>;
  dismissSupport(): Promise<void>;
}

export function createFlows(deps: FlowDeps): Flows {
  const update = createStore<UpdateState>()(() => ({
    configured: false, phase: "idle", version: null, progress: null, notice: false, reopenFailed: false,
  }));
  const support = createStore<SupportState>()(() => ({
    configured: false, due: false, dueAtLaunch: false, ready: false, updateShown: false, closed: false,
  }));
  let settled = false;
  const markReady = () => {
    if (settled && update.getState().phase !== "checking" && !support.getState().ready) support.setState({ ready: true });
  };
  update.subscribe((state) => {
    if (state.notice && !support.getState().updateShown) support.setState({ updateShown: true });
    markReady();
  });

  async function check(manual: boolean): Promise<void> {
    const state = update.getState();
    if (!state.configured || state.phase === "checking" || state.phase === "downloading" || state.phase === "installed") return;
    const before = state.phase;
    update.setState({ phase: "checking" });
    try {
      const reply = await deps.backend.updateCheck();
      if (reply.available && reply.version) {
        update.setState({ phase: "available", version: reply.version, notice: true, progress: null });
      } else {
        update.setState({ phase: "upToDate", version: null, notice: false });
      }
    } catch (error) {
      console.warn("[updater] check failed", error);
      update.setState({ phase: manual ? "checkFailed" : before });
    }
  }

  async function refreshSupport(first = false): Promise<void> {
    try {
      const status = await deps.backend.supportStatus();
      support.setState(first ? { configured: status.configured, due: status.due, dueAtLaunch: status.due } : { configured: status.configured, due: status.due });
    } catch (error) {
      console.warn("[support] supportStatus failed", error);
    }
  }

  return {
    update,
    support,
    async start(options) {
      const watcher = refreshSupport(true);
      let configured = false;
      try {
        configured = (await deps.backend.updateStatus()).configured;
      } catch (error) {
        console.warn("[updater] updateStatus failed", error);
      }
      update.setState({ configured });
      if (configured && options.checkUpdates && checkDue(options.checkedAt, options.now)) {
        await options.keepCheckTime(options.now).catch((error: unknown) => console.warn("[updater] could not keep the check time", error));
        await check(false);
      }
      await watcher;
      await options.idle();
      settled = true;
      markReady();
    },
    check,
    async install() {
      const state = update.getState();
      if (!state.configured || !state.version || (state.phase !== "available" && state.phase !== "downloadFailed")) return;
      update.setState({ phase: "downloading", progress: { done: 0, total: null } });
      const stop = deps.backend.onUpdateProgress((payload) => {
        if (update.getState().phase === "downloading") update.setState({ progress: payload });
      });
      try {
        const reply = await deps.backend.updateInstall();
        update.setState({ phase: "installed", version: reply.version, progress: null });
      } catch (error) {
        console.warn("[updater] download or install failed", error);
        update.setState({ phase: "downloadFailed", progress: null });
      } finally {
        stop();
      }
    },
    async reopen() {
      if (update.getState().phase !== "installed") return;
      update.setState({ reopenFailed: false });
      try {
        await deps.relaunch();
      } catch (error) {
        console.warn("[updater] relaunch failed", error);
        update.setState({ reopenFailed: true });
      }
    },
    dismissBanner() {
      update.setState({ notice: false });
    },
    refreshSupport: () => refreshSupport(false),
    async openSupport() {
      try {
        await deps.backend.supportOpen();
      } catch (error) {
        console.warn("[support] supportOpen failed", error);
        deps.showToast(deps.text("support.openFailed"));
      }
    },
    async dismissSupport() {
      support.setState({ due: false, closed: true });
      try {
        const status = await deps.backend.supportDismiss();
        support.setState({ configured: status.configured, due: status.due });
      } catch (error) {
        console.warn("[support] supportDismiss failed", error);
      }
    },
  };
}
