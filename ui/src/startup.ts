// The start sequence, run once when the main view mounts: development flags, the list store and
// the settings in parallel, the stored recipe, then the files opened from outside.

import { translate } from "./i18n/translate";
import { sendStoredRecipe } from "./stores/settingsSync";
import type { App } from "./stores/app";
import { isBusy, waitUntilIdle } from "./stores/list";
import { appQuit, DEFAULT_DEV_FLAGS, fetchDevFlags, takePendingOpen, type DevFlags } from "./backend/commands";
import type { Diagnostics } from "./backend/diagnostics";

export interface StartOptions {
  /** The compare walk of the diagnostics; loaded on demand by its caller. */
  runCompareDiagnostics?: (app: App) => Promise<void>;
}

const isPathList = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((path) => typeof path === "string");

let openedFilesWired = false;

export async function runStartSequence(app: App, options: StartOptions = {}): Promise<DevFlags> {
  const { shell } = app;
  const flags = shell ? await fetchDevFlags(shell) : { ...DEFAULT_DEV_FLAGS };
  let diag: Diagnostics | null = null;
  if (shell && flags.diag) {
    // Loaded only when the diagnostic flag asks for it.
    diag = (await import("./backend/diagnostics")).installDiagnostics(shell);
    watchForDiagnostics(app, diag);
    diag.log("start: flags " + JSON.stringify(flags));
  }

  await Promise.all([
    app.list.init(),
    app.settings.loadSettings().catch((error: unknown) => console.warn("[settings] load failed", error)),
  ]);
  diag?.log(`start: list ready, settings ${app.settings.store.getState().loaded ? "loaded" : "not loaded"}`);

  const stored = app.settings.get().recipe;
  if (stored) await sendStoredRecipe(app.list, stored);

  if (shell && !openedFilesWired) {
    openedFilesWired = true;
    let autostarted = false;
    const addOpened = async (paths: string[]) => {
      diag?.log(`opened: ${paths.length} paths`);
      if (paths.length === 0) return;
      await app.actions.addPaths(paths);
      if (flags.autostart && !autostarted) {
        autostarted = true;
        void autorun(app, flags, options);
      }
    };
    try {
      await shell.listen("open-paths", (payload) => {
        if (isPathList(payload)) void addOpened(payload);
      });
    } catch {
      app.actions.showToast(translate(app.locale.store.getState().locale, "toast.addFailed"));
    }
    await addOpened(await takePendingOpen(shell));
  }
  return flags;
}

async function autorun(app: App, flags: DevFlags, options: StartOptions): Promise<void> {
  await app.actions.startRun();
  if (!flags.autoquit && !flags.autocompare) return;
  await waitUntilIdle(app.list);
  if (flags.autocompare && options.runCompareDiagnostics) await options.runCompareDiagnostics(app);
  if (flags.autoquit && app.shell) await appQuit(app.shell).catch(() => undefined);
}

function watchForDiagnostics(app: App, diag: Diagnostics): void {
  app.list.store.subscribe((state, previous) => {
    const q = state.queue;
    if (q !== previous.queue) {
      diag.log(`queue: running ${q.running} queued ${q.queued} done ${q.done}/${q.total} failed ${q.failed} busy ${isBusy(state)}`);
    }
    for (const [id, result] of Object.entries(state.results)) {
      if (previous.results[id] !== result) diag.log(`job: ${id} ${result.state}${result.reason ? ` ${result.reason}` : ""}`);
    }
  });
  app.actions.onItemsAdded((firstId) => diag.log(`add: first ${firstId}, ${app.list.get().items.length} listed`));
}
