// The scripted updater and support prompt of browser mode.

import type { SupportStatus, UpdateCheck, UpdateInstall, UpdateStatus } from "../../ipc/records";
import { BackendError } from "../types";
import type { Clock } from "./hash";

export type UpdaterMode = "off" | "current" | "available" | "checkFail" | "downloadFail";
export type SupportMode = "off" | "on" | "due";

export const MOCK_VERSION = "0.6.0";
const OFFERED = "0.6.1";
const DOWNLOAD_BYTES = 18_400_000;
const DAY_MS = 86_400_000;

export const updaterMode = (value: string | null | undefined): UpdaterMode =>
  value === "current" || value === "available" || value === "checkFail" || value === "downloadFail" ? value : "off";
export const supportMode = (value: string | null | undefined): SupportMode =>
  value === "on" || value === "due" ? value : "off";

const wait = (clock: Clock, ms: number) => new Promise<void>((resolve) => clock.setTimeout(resolve, ms));

export function createUpdaterFake(mode: UpdaterMode, clock: Clock, progress: (done: number, total: number) => void, delayMs = 700) {
  let found = false;
  const notConfigured = () => new BackendError("not_implemented", "the updater is not configured");
  return {
    async status(): Promise<UpdateStatus> {
      return { configured: mode !== "off" };
    },
    async check(): Promise<UpdateCheck> {
      if (mode === "off") throw notConfigured();
      await wait(clock, delayMs);
      if (mode === "checkFail") throw new BackendError("io", "error sending request (mock)");
      if (mode === "current") return { available: false, version: null };
      found = true;
      return { available: true, version: OFFERED };
    },
    async install(): Promise<UpdateInstall> {
      if (mode === "off") throw notConfigured();
      if (!found) throw new BackendError("not_found", "no update to install: check first");
      for (let step = 1; step <= 10; step += 1) {
        await wait(clock, delayMs / 3);
        progress(Math.round((DOWNLOAD_BYTES * step) / 10), DOWNLOAD_BYTES);
        if (mode === "downloadFail" && step === 4) throw new BackendError("io", "connection closed before message completed (mock)");
      }
      return { version: OFFERED };
    },
  };
}

export function createSupportFake(mode: SupportMode, clock: Clock) {
  const today = () => Math.floor(clock.now() / DAY_MS);
  const state = {
    firstSeen: mode === "off" ? null : mode === "due" ? today() - 20 : today(),
    dismissed: false,
    opened: 0,
  };
  const notConfigured = () => new BackendError("not_implemented", "Support Quill is not configured (plugins.family)");
  const status = (): SupportStatus =>
    mode === "off"
      ? { configured: false, due: false }
      : { configured: true, due: !state.dismissed && state.firstSeen !== null && today() - state.firstSeen >= 14 };
  return {
    state,
    async status() {
      return status();
    },
    async dismiss() {
      if (mode === "off") throw notConfigured();
      state.dismissed = true;
      return status();
    },
    async open() {
      if (mode === "off") throw notConfigured();
      state.opened += 1;
      console.info("[mock] would open the support page in the browser");
    },
  };
}
