// The module functions that screens, menus and shortcuts call to change the file list. Failures
// reach the user as toasts; nothing here throws.

import type { Backend } from "../backend/types";
import { toBackendError } from "../backend/types";
import { codeText, translate, type Locale } from "../i18n/translate";
import type { Item, PatchObject, Recipe, Result } from "../ipc/records";
import type { SettingsController } from "../settings/store";
import type { ListStore } from "./list";
import type { SelectionStore } from "./selection";
import type { ToastStore } from "./toast";
import { FILTER_KINDS, type TypeFilter } from "./list";
import type { ViewStore } from "./view";

export const ENTRANCE_WINDOW_MS = 1000;

export interface ActionDeps {
  backend: Backend;
  list: ListStore;
  view: ViewStore;
  selection: SelectionStore;
  toast: ToastStore;
  settings: SettingsController;
  locale: () => Locale;
  now?: () => number;
}

export interface Actions {
  addPaths(paths: string[]): Promise<void>;
  addFiles(files: File[]): Promise<void>;
  /** Adds whatever the call adds (browser mode's made-up drops), as addFiles does. */
  addItemsWith(call: () => Promise<Item[]>): Promise<void>;
  removeItems(ids: string[]): Promise<void>;
  clearList(): Promise<void>;
  startRun(): Promise<void>;
  stopRun(): Promise<void>;
  redoItems(ids: string[]): Promise<void>;
  restoreItems(ids: string[]): Promise<void>;
  revealItem(path: string): Promise<void>;
  applyRecipe(patch: PatchObject): Promise<Recipe | undefined>;
  applyOverride(ids: string[], patch: PatchObject | null): Promise<void>;
  reportStoreError(message?: string): void;
  showToast(message: string): number;
  /** Position of a just-added item in its add, within a second of the add. */
  entrancePosition(id: string): number | undefined;
  /** Called with the first added item's id after each add that added something. */
  onItemsAdded(listener: (firstId: string) => void): () => void;
}

export function createActions(deps: ActionDeps): Actions {
  const { backend, list, view, selection, toast, settings } = deps;
  const now = deps.now ?? (() => Date.now());
  const text = (key: string, values?: Record<string, string | number>) => translate(deps.locale(), key, values);

  let addedAt = 0;
  let positions = new Map<string, number>();
  const addedListeners = new Set<(firstId: string) => void>();

  function noteAdded(items: Item[] | undefined): void {
    addedAt = now();
    positions = new Map((items ?? []).map((item, index) => [item.id, index]));
    if (!items || items.length === 0) return;
    const filter: TypeFilter = view.get().filter;
    if (filter !== "all" && items.some((item) => item.kind !== FILTER_KINDS[filter])) view.setFilter("all");
    for (const listener of [...addedListeners]) listener(items[0]!.id);
  }

  function reportStoreError(message?: string): void {
    const { error } = list.get();
    if (!error) return;
    list.clearError();
    toast.show({ message: message ?? codeText(deps.locale(), error.code) });
  }

  /** A scan that ended early says so; an unknown note shows the core's own message. */
  function reportScanNote(): void {
    const scanned = list.get().scanNote;
    if (!scanned) return;
    const message =
      scanned.note === "scanLimit"
        ? text("toast.scanLimit", { n: scanned.found })
        : scanned.note === "scanStopped"
          ? text("toast.scanStopped")
          : scanned.message;
    if (message) toast.show({ message });
  }

  async function addItemsWith(call: () => Promise<Item[]>): Promise<void> {
    const added = await list.addWith(call);
    noteAdded(added);
    reportScanNote();
    reportStoreError(text("toast.addFailed"));
  }

  return {
    async addPaths(paths) {
      if (paths.length === 0) return;
      const added = await list.add(paths);
      noteAdded(added);
      reportScanNote();
      reportStoreError(text("toast.addFailed"));
    },

    async addFiles(files) {
      if (!backend.itemsAddFiles || files.length === 0) return;
      const addFilesCall = backend.itemsAddFiles.bind(backend);
      await addItemsWith(() => addFilesCall(files));
    },

    addItemsWith,

    async removeItems(ids) {
      if (ids.length === 0) return;
      await list.remove(ids);
      reportStoreError();
    },

    async clearList() {
      await list.clear();
      selection.clear();
      reportStoreError();
    },

    async startRun() {
      await list.start();
      reportStoreError();
    },

    async stopRun() {
      await list.stop();
      reportStoreError();
    },

    async redoItems(ids) {
      if (ids.length === 0) return;
      await list.redo(ids);
      reportStoreError();
    },

    async restoreItems(ids) {
      if (ids.length === 0) return;
      const results = await list.restore(ids);
      reportStoreError();
      const failed: Result | undefined = results?.find((result) => result.state === "failed");
      if (failed) {
        toast.show({ message: text("toast.restoreFailed", { what: codeText(deps.locale(), failed.reason ?? "internal") }) });
      }
    },

    async revealItem(path) {
      try {
        await backend.revealPath(path);
      } catch {
        toast.show({ message: text("toast.revealFailed") });
      }
    },

    async applyRecipe(patch) {
      const recipe = await list.setRecipe(patch);
      if (recipe) {
        try {
          await settings.setSetting("recipe", recipe);
        } catch (error) {
          console.warn("[settings] recipe not stored", toBackendError(error));
        }
      }
      reportStoreError();
      return recipe;
    },

    async applyOverride(ids, patch) {
      if (ids.length === 0) return;
      await list.setOverride(ids, patch);
      reportStoreError();
    },

    reportStoreError,

    showToast: (message) => toast.show({ message }),

    entrancePosition(id) {
      if (now() - addedAt > ENTRANCE_WINDOW_MS) return undefined;
      return positions.get(id);
    },

    onItemsAdded(listener) {
      addedListeners.add(listener);
      return () => {
        addedListeners.delete(listener);
      };
    },
  };
}
