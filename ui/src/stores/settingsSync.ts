// How settings take effect in the back end: the light-lane limit, the notification texts and the
// backup retention, plus handing a stored recipe back at start.

import { systemPrefs, type NotifyTexts } from "../bridge/commands";
import type { Backend } from "../backend/types";
import type { Shell } from "../bridge/shell";
import type { LocaleController } from "../i18n/locale";
import { translate, type Locale } from "../i18n/translate";
import type { PatchObject, Recipe, RecipeSectionName } from "../ipc/records";
import type { ListStore } from "./list";
import type { ParallelSetting, Settings } from "../settings/model";
import type { SettingsController } from "../settings/store";

/** The texts the back end builds the end-of-run notification from, placeholders left in. */
export function notifyTexts(locale: Locale): NotifyTexts {
  return {
    title: "Quillmark",
    files: translate(locale, "status.files"),
    fileOne: translate(locale, "status.fileOne"),
    saved: translate(locale, "notify.saved"),
    failed: translate(locale, "notify.failed"),
  };
}

const lightLimit = (parallel: ParallelSetting) => (parallel === "auto" ? null : parallel);

export interface SyncDeps {
  backend: Backend;
  /** The desktop shell; system_prefs is sent only in desktop mode. */
  shell: Shell | null;
  settings: SettingsController;
  locale: LocaleController;
}

/** Starts the synchronisation; it begins once the settings are loaded. Returns the stop function. */
export function startBackendSync(deps: SyncDeps): () => void {
  const { backend, shell, settings, locale } = deps;
  let synced: Settings | null = null;

  const sendLimit = (parallel: ParallelSetting) =>
    backend.lightLimitSet(lightLimit(parallel)).catch(() => console.warn("[system] lightLimitSet failed"));
  const sendPrefs = (record: Settings) => {
    if (shell) void systemPrefs(shell, record.notify === "on", notifyTexts(locale.store.getState().locale));
  };
  const sendRetention = (days: number) =>
    backend.housekeeping(days).catch(() => console.warn("[system] housekeeping failed"));

  function onSettings(state: { settings: Settings; loaded: boolean }): void {
    if (!state.loaded) return;
    const record = state.settings;
    if (!synced) {
      synced = record;
      void sendLimit(record.parallel);
      sendPrefs(record);
      return;
    }
    const before = synced;
    synced = record;
    if (record.parallel !== before.parallel) void sendLimit(record.parallel);
    if (record.notify !== before.notify) sendPrefs(record);
    if (record.backupDays !== before.backupDays) void sendRetention(record.backupDays);
  }

  const stopSettings = settings.store.subscribe(onSettings);
  const stopLocale = locale.store.subscribe((state, previous) => {
    if (synced && state.locale !== previous.locale) sendPrefs(synced);
  });
  onSettings(settings.store.getState());
  return () => {
    stopSettings();
    stopLocale();
  };
}

const OPTIONAL_FIELDS: Record<RecipeSectionName, readonly string[]> = {
  quality: ["targetBytes", "value"],
  image: ["maxEdge"],
  video: ["maxHeight", "maxFps"],
  audio: ["bitrateKbps"],
  document: ["maxDpi"],
  output: ["folder"],
};
const SECTIONS = Object.keys(OPTIONAL_FIELDS) as RecipeSectionName[];

/** A merge patch that makes the back end's recipe exactly this one. */
export function wholeRecipePatch(recipe: Recipe): Record<RecipeSectionName, PatchObject> {
  const patch = {} as Record<RecipeSectionName, PatchObject>;
  for (const name of SECTIONS) {
    const section: PatchObject = { ...recipe[name] };
    for (const field of OPTIONAL_FIELDS[name]) if (!(field in section)) section[field] = null;
    patch[name] = section;
  }
  return patch;
}

/** Hands a stored recipe to the back end; when refused whole, section by section. */
export async function sendStoredRecipe(list: ListStore, recipe: Recipe): Promise<void> {
  const patch = wholeRecipePatch(recipe);
  if (await list.setRecipe(patch)) return;
  list.clearError();
  for (const name of SECTIONS) {
    if (!(await list.setRecipe({ [name]: patch[name] }))) list.clearError();
  }
}
