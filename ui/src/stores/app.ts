// The page's stores and actions, bound to one back end. Screens read the stores through the
// selector hooks below and change them only through the actions.

import { useStore } from "zustand";
import type { Backend } from "../backend/types";
import type { Shell } from "../bridge/shell";
import type { LocaleController } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { createSettingChoices, fallbackConfirm, type ConfirmRequest, type ConfirmStep, type SettingChoices } from "./settingChoices";
import type { SettingsController, SettingsState } from "../settings/store";
import { createActions, type Actions } from "./actions";
import { createEnginesStore, type EnginesState, type EnginesStore } from "./engines";
import { createListStore, type ListState, type ListStore } from "./list";
import { createSelectionStore, type SelectionState, type SelectionStore } from "./selection";
import { createToastStore, type ToastState, type ToastStore } from "./toast";
import { createViewStore, focusReturningPage, type ViewState, type ViewStore } from "./view";

export interface AppDeps {
  backend: Backend;
  shell: Shell | null;
  settings: SettingsController;
  locale: LocaleController;
  now?: () => number;
}

export interface App {
  backend: Backend;
  shell: Shell | null;
  settings: SettingsController;
  locale: LocaleController;
  list: ListStore;
  view: ViewStore;
  selection: SelectionStore;
  toast: ToastStore;
  engines: EnginesStore;
  actions: Actions;
  choices: SettingChoices;
  /** The settings page, opened and closed with the keyboard focus returned. */
  settingsPage: { open(): void; close(): void; toggle(): void };
  /** Installs the confirmation dialog; until then the fallback asks. */
  setConfirmStep(step: ConfirmStep): void;
  /** Asks a yes-or-no question through the installed dialog. */
  confirm(request: ConfirmRequest): Promise<boolean>;
}

export function createApp(deps: AppDeps): App {
  const list = createListStore(deps.backend);
  const view = createViewStore();
  const selection = createSelectionStore();
  const toast = createToastStore();
  const engines = createEnginesStore(deps.backend);
  const currentLocale = () => deps.locale.store.getState().locale;
  const actions = createActions({
    backend: deps.backend,
    list,
    view,
    selection,
    toast,
    settings: deps.settings,
    locale: currentLocale,
    now: deps.now,
  });
  let confirm: ConfirmStep = fallbackConfirm;
  const choices = createSettingChoices({
    backend: deps.backend,
    shell: deps.shell,
    settings: deps.settings,
    locale: deps.locale,
    showToast: (message) => toast.show({ message }),
  });
  // A settings file that cannot be written is said, not dropped: the choice stays in this page.
  deps.settings.onSaveFailed((message) => {
    console.warn("[settings] save failed", message);
    toast.show({ message: translate(currentLocale(), "toast.settingsFailed") });
  });
  const settingsPage = focusReturningPage(
    view.openSettings,
    view.closeSettings,
    () => view.get().view === "settings",
    ".qm-settingspage",
  );
  return {
    ...deps,
    list,
    view,
    selection,
    toast,
    engines,
    actions,
    choices,
    settingsPage,
    setConfirmStep(step) {
      confirm = step;
    },
    confirm: (request) => confirm(request),
  };
}

let current: App | null = null;

export function setApp(app: App): void {
  current = app;
}

/** The page's app; set by the entry before the first render. */
export function app(): App {
  if (!current) throw new Error("the app is not created yet");
  return current;
}

export const useList = <T>(selector: (state: ListState) => T): T => useStore(app().list.store, selector);
export const useView = <T>(selector: (state: ViewState) => T): T => useStore(app().view.store, selector);
export const useSelection = <T>(selector: (state: SelectionState) => T): T => useStore(app().selection.store, selector);
export const useToast = <T>(selector: (state: ToastState) => T): T => useStore(app().toast.store, selector);
export const useEngines = <T>(selector: (state: EnginesState) => T): T => useStore(app().engines.store, selector);
export const useSettings = <T>(selector: (state: SettingsState) => T): T => useStore(app().settings.store, selector);
