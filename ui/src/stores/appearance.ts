// Appliers that make theme, motion and language take effect on the page (and the window's own
// theme in desktop mode). Each acts once at start and again when its field changes.

import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Shell } from "../bridge/shell";
import type { LocaleController } from "../i18n/locale";
import type { Settings } from "../settings/model";
import type { SettingsController } from "../settings/store";
import type { ListState } from "./list";

export const REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

/**
 * The motion preference (`reduced`), and whether a big add is landing (`landing`): components
 * that animate hold still in either case.
 */
export const motionStore = createStore<{ reduced: boolean; landing: boolean }>()(() => ({ reduced: false, landing: false }));
export const useReducedMotion = () => useStore(motionStore, (state) => state.reduced || state.landing);
export const useLanding = () => useStore(motionStore, (state) => state.landing);

/** Adds of more files than this land without motion. */
export const MOTION_LIMIT = 200;

/**
 * While an add of more than MOTION_LIMIT files lands, the page holds every motion (transitions,
 * animations, count-ups and entrances), as with reduced motion: without a GPU each frame that
 * moves is composited in software, some 20 ms of processor time, taken from the page's own work
 * of listing the rows. Returns the stop function.
 */
export function holdMotionWhileLanding(
  list: StoreApi<ListState>,
  root: RootLike | null,
  later: (run: () => void) => () => void = afterFrames,
): () => void {
  let cancel: (() => void) | null = null;
  const hold = (landing: boolean) => {
    cancel?.();
    cancel = null;
    if (motionStore.getState().landing === landing) return;
    if (landing) root?.setAttribute("data-still", "");
    else root?.removeAttribute("data-still");
    motionStore.setState({ landing });
  };
  const apply = (state: ListState) => {
    const landing = (state.scanning ?? 0) > MOTION_LIMIT;
    if (landing || !motionStore.getState().landing) hold(landing);
    // The end shows the waiting pictures: not in the task of the add's reply and last rows.
    else if (!cancel) cancel = later(() => hold(false));
  };
  apply(list.getState());
  const stop = list.subscribe(apply);
  return () => {
    stop();
    hold(false);
  };
}

/** Runs `run` two frames from now (a hidden page: after a while); returns the cancel function. */
function afterFrames(run: () => void): () => void {
  if (typeof requestAnimationFrame !== "function") {
    const timer = setTimeout(run, 0);
    return () => clearTimeout(timer);
  }
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(() => {
      clearTimeout(timer);
      run();
    });
  });
  const timer = setTimeout(() => {
    cancelAnimationFrame(frame);
    run();
  }, 200);
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

export interface RootLike {
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
}

export interface MediaQueryLike {
  matches: boolean;
  addEventListener(type: "change", listener: () => void): void;
  removeEventListener(type: "change", listener: () => void): void;
}

export interface AppearanceEnv {
  root: RootLike | null;
  shell: Shell | null;
  locale: LocaleController;
  matchMedia?: (query: string) => MediaQueryLike;
  /** Calls back when the browser's languages change; returns the stop function. */
  onLanguageChange?: (listener: () => void) => () => void;
}

export function startAppearance(settings: SettingsController, env: AppearanceEnv): () => void {
  const media = env.matchMedia?.(REDUCED_MOTION_QUERY) ?? null;
  let previous: Settings | null = null;

  function applyTheme(theme: Settings["theme"]): void {
    if (theme === "system") env.root?.removeAttribute("data-theme");
    else env.root?.setAttribute("data-theme", theme);
    env.shell?.setTheme(theme === "system" ? null : theme).catch(() => undefined);
  }

  function applyMotion(): void {
    const setting = settings.get().reducedMotion;
    const reduced = setting === "on" || (setting === "system" && media?.matches === true);
    if (reduced) env.root?.setAttribute("data-reduced-motion", "");
    else env.root?.removeAttribute("data-reduced-motion");
    if (motionStore.getState().reduced !== reduced) motionStore.setState({ reduced });
  }

  function apply(record: Settings): void {
    if (!previous || previous.theme !== record.theme) applyTheme(record.theme);
    if (!previous || previous.reducedMotion !== record.reducedMotion) applyMotion();
    if (!previous || previous.locale !== record.locale) env.locale.applyLocale(record.locale, false);
    previous = record;
  }

  apply(settings.get());
  const stopSettings = settings.store.subscribe((state) => apply(state.settings));
  media?.addEventListener("change", applyMotion);
  const stopLanguage = env.onLanguageChange?.(() => env.locale.applyLocale(settings.get().locale, false));
  return () => {
    stopSettings();
    media?.removeEventListener("change", applyMotion);
    stopLanguage?.();
  };
}

/** The page's own environment for the appliers. */
export function pageAppearanceEnv(shell: Shell | null, locale: LocaleController): AppearanceEnv {
  const hasWindow = typeof window !== "undefined";
  return {
    root: typeof document !== "undefined" ? document.documentElement : null,
    shell,
    locale,
    matchMedia: hasWindow && window.matchMedia ? (query) => window.matchMedia(query) : undefined,
    onLanguageChange: hasWindow
      ? (listener) => {
          window.addEventListener("languagechange", listener);
          return () => window.removeEventListener("languagechange", listener);
        }
      : undefined,
  };
}
