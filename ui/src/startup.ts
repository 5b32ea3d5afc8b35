// Start-up: the frame's long-lived tasks in their order, and the start sequence they begin with
// (development flags, the list store and the settings in parallel, the stored recipe, then the
// files opened from outside).

import { ask } from "./dialogs/confirm";
import { startOnboardingTrigger } from "./dialogs/onboarding";
import { createLeaveGuard, startLeaveGuard } from "./menus/leave";
import { startNativeMenu } from "./menus/nativeMenu";
import { startFlows } from "./update/page";
import { runCompareSelfCheck } from "./compare/selfCheck";
import { startBrowserDrops, startDesktopDrops } from "./list/adding";
import { startFilterGuard } from "./list/TypeFilter";
import { followRunFigures } from "./run/figures";
import { startKeyboard } from "./controls/keyboard";
import { mac } from "./controls/platform";
import { actions } from "./controls/registry";
import { translate } from "./i18n/translate";
import type { Item } from "./ipc/records";
import { startBackendSync, sendStoredRecipe } from "./stores/settingsSync";
import { app, type App } from "./stores/app";
import { isBusy, waitUntilIdle } from "./stores/list";
import { holdMotionWhileLanding } from "./stores/appearance";
import { appQuit, DEFAULT_DEV_FLAGS, fetchDevFlags, takePendingOpen, type DevFlags } from "./bridge/commands";
import type { Diagnostics } from "./backend/diagnostics";
import { registerAppActions, registerListActions, registerViewActions } from "./tasks";

/** Starts the frame's long-lived tasks in their order; returns the function that stops them all. */
export function startTasks(): () => void {
  const current = app();
  const stops: Array<() => void> = [];
  stops.push(followRunFigures(current.list));
  stops.push(holdMotionWhileLanding(current.list.store, typeof document !== "undefined" ? document.documentElement : null));
  stops.push(current.shell ? startDesktopDrops(current, current.shell) : startBrowserDrops(current));
  stops.push(registerViewActions(current));
  stops.push(registerListActions(current));
  void current.engines.fetch();
  void runStartSequence(current, { runCompareDiagnostics: runCompareSelfCheck });
  stops.push(() => current.list.dispose());
  current.setConfirmStep(ask);
  const guard = createLeaveGuard(current);
  stops.push(registerAppActions(current, guard));
  stops.push(startBackendSync({ backend: current.backend, shell: current.shell, settings: current.settings, locale: current.locale }));
  stops.push(startOnboardingTrigger(current));
  stops.push(startFlows(current, guard));
  if (current.shell) stops.push(startNativeMenu(current, current.shell));
  stops.push(startLeaveGuard(guard, current.shell));
  stops.push(startKeyboard(actions, mac));
  stops.push(startFilterGuard());
  stops.push(routeDebugAdds(current));
  return () => {
    for (const stop of stops.reverse()) stop();
  };
}

/** Browser mode: the debugging global's adds go through the page's actions, so the list follows. */
function routeDebugAdds(current: App): () => void {
  const debug = (globalThis as { __quillmark?: Record<string, unknown> }).__quillmark;
  const backend = current.backend as { simulateDrop?: (count?: number) => Promise<Item[]> };
  if (current.shell || !debug || !backend.simulateDrop) return () => undefined;
  const plain = { simulateDrop: debug.simulateDrop, itemsAddFiles: debug.itemsAddFiles };
  const drop = backend.simulateDrop.bind(backend);
  debug.simulateDrop = (count?: number) => current.actions.addItemsWith(() => drop(count));
  debug.itemsAddFiles = (files: File[]) => current.actions.addFiles(files);
  // Menu commands have no page control in browser mode; tests run them by name, and put
  // recorders in place of handlers to see which action a key reaches.
  debug.runAction = (name: string) => actions.run(name, "menu");
  debug.registerAction = (name: string, handler: () => void) => actions.register(name, handler);
  return () => {
    Object.assign(debug, plain);
    delete debug.runAction;
    delete debug.registerAction;
  };
}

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
