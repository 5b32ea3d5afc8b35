// The page's update and support flows, made once the shell and the leave guard exist.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { translate } from "../i18n/translate";
import type { LeaveGuard } from "../menus/leave";
import type { App } from "../stores/app";
import { waitUntilIdle } from "../stores/list";
import { createFlows, type Flows, type SupportState, type UpdateState } from "./flows";

const holder = createStore<{ flows: Flows | null }>()(() => ({ flows: null }));

export const usePageFlows = () => useStore(holder, (state) => state.flows);

const emptyUpdate: UpdateState = { configured: false, phase: "idle", version: null, progress: null, notice: false, reopenFailed: false };
const emptySupport: SupportState = { configured: false, due: false, dueAtLaunch: false, ready: false, updateShown: false, closed: false };

export function useUpdate<T>(selector: (state: UpdateState) => T): T {
  return useStore(usePageFlows()?.update ?? fallbackUpdate, selector);
}
export function useSupport<T>(selector: (state: SupportState) => T): T {
  return useStore(usePageFlows()?.support ?? fallbackSupport, selector);
}
const fallbackUpdate = createFlows({ backend: {} as never, relaunch: async () => {}, showToast: () => {}, text: (k) => k }).update;
const fallbackSupport = createFlows({ backend: {} as never, relaunch: async () => {}, showToast: () => {}, text: (k) => k }).support;
fallbackUpdate.setState(emptyUpdate);
fallbackSupport.setState(emptySupport);

/** Makes the flows and starts them once the settings are loaded; returns the stop function. */
export function startFlows(app: App, guard: LeaveGuard): () => void {
  const flows = createFlows({
    backend: app.backend,
    relaunch: () => guard.relaunch(),
    showToast: (message) => app.actions.showToast(message),
    text: (key) => translate(app.locale.store.getState().locale, key),
  });
  holder.setState({ flows });
  let started = false;
  const begin = () => {
    if (started || !app.settings.store.getState().loaded) return;
    started = true;
    const settings = app.settings.get();
    void flows.start({
      checkUpdates: settings.checkUpdates,
      checkedAt: settings.updateCheckedAt,
      now: Date.now(),
      keepCheckTime: (at) => app.settings.saveSetting("updateCheckedAt", at),
      idle: () => waitUntilIdle(app.list),
    });
  };
  const stopSettings = app.settings.store.subscribe(begin);
  begin();
  const onFocus = () => void flows.refreshSupport();
  if (typeof window !== "undefined") window.addEventListener("focus", onFocus);
  return () => {
    stopSettings();
    if (typeof window !== "undefined") window.removeEventListener("focus", onFocus);
  };
}
