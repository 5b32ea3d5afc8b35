// The onboarding dialog's state and its trigger: shown once on first use (in browser mode only
// with ?onboarding=1), closed first whenever a confirmation request opens.

import { createStore } from "zustand/vanilla";
import { dropStore } from "../list/adding";
import type { App } from "../stores/app";
import { confirmStore } from "./confirm";

export const ONBOARDING_PAGES = ["drop", "quality", "compare"] as const;

export const onboardingStore = createStore<{ open: boolean; replay: boolean; run: number }>()(() => ({
  open: false,
  replay: false,
  run: 0,
}));

let settingsWriter: ((value: boolean) => Promise<void>) | null = null;

export function showOnboarding(replay: boolean): void {
  const state = onboardingStore.getState();
  onboardingStore.setState({ open: true, replay, run: state.run + 1 });
  dropStore.setState({ onboardingOpen: true });
}

export function closeOnboarding(): void {
  const state = onboardingStore.getState();
  if (!state.open) return;
  onboardingStore.setState({ open: false });
  dropStore.setState({ onboardingOpen: false });
  if (!state.replay && settingsWriter) {
    settingsWriter(true).catch((error: unknown) => console.warn("[onboarding] not stored", error));
  }
}

export function onboardingDue(onboarded: boolean, desktop: boolean, search: string): boolean {
  if (onboarded) return false;
  return desktop || new URLSearchParams(search).get("onboarding") === "1";
}

/** Starts the trigger; acts at most once per page life. Returns the stop function. */
export function startOnboardingTrigger(app: App): () => void {
  settingsWriter = (value) => app.settings.setSetting("onboarded", value);
  let decided = false;
  const stops: Array<() => void> = [];
  const decide = () => {
    if (decided || !app.settings.store.getState().loaded) return;
    if (confirmStore.getState().request) return;
    decided = true;
    const search = typeof location === "undefined" ? "" : location.search;
    if (onboardingDue(app.settings.get().onboarded, app.shell !== null, search)) showOnboarding(false);
  };
  stops.push(app.settings.store.subscribe(decide));
  stops.push(
    confirmStore.subscribe((state, previous) => {
      if (state.request && !previous.request && onboardingStore.getState().open) closeOnboarding();
      if (!state.request) decide();
    }),
  );
  decide();
  return () => {
    for (const stop of stops) stop();
  };
}
