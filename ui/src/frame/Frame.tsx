// The application root: regions in document order, view attributes, and the start-up tasks.

import { useEffect } from "react";
import { DialogLayer, Toasts } from "../dialogs/Dialogs";
import { ask } from "../dialogs/confirm";
import { inertStore } from "../dialogs/modal";
import { startOnboardingTrigger } from "../dialogs/onboarding";
import { createLeaveGuard, startLeaveGuard } from "../menus/leave";
import { startNativeMenu } from "../menus/nativeMenu";
import { SettingsPage } from "./SettingsPage";
import { SupportNotice, UpdateBanner } from "../update/Notices";
import { startFlows } from "../update/page";
import { useStore } from "zustand";
import { ArrowLeft, Settings } from "lucide-react";
import { runStartSequence } from "../startup";
import type { Item } from "../ipc/records";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { startBackendSync } from "../stores/settingsSync";
import { app, useList, useView } from "../stores/app";
import { dropStore, startBrowserDrops, startDesktopDrops } from "../list/adding";
import { FileList } from "../list/FileList";
import { ComparePage } from "../compare/ComparePage";
import { runCompareSelfCheck } from "../compare/selfCheck";
import { OptionsPanel } from "../options/OptionsPanel";
import { setThumbUrl } from "../list/Row";
import { TypeFilter, startFilterGuard } from "../list/TypeFilter";
import { Announcer } from "../run/Announcer";
import { followRunFigures } from "../run/figures";
import { Bar } from "../run/Bar";
import { Header } from "../run/Header";
import { ProgressRule } from "../run/ProgressRule";
import { StatusBar } from "../run/StatusBar";
import { startKeyboard } from "../controls/keyboard";
import { MenuLayer } from "../controls/menu";
import { mac } from "../controls/platform";
import { actions } from "../controls/registry";
import { formatHint, HINTS } from "../controls/shortcuts";
import { registerAppActions, registerListActions, registerViewActions } from "../tasks";

/** Starts the frame's long-lived tasks in their order; returns the function that stops them all. */
export function startTasks(): () => void {
  const current = app();
  const stops: Array<() => void> = [];
  stops.push(followRunFigures(current.list));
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
function routeDebugAdds(current: ReturnType<typeof app>): () => void {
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

function Corner() {
  const locale = useLocale();
  const view = useView((state) => state.view);
  if (view === "compare") return null;
  const settings = view === "settings";
  const text = translate(locale, settings ? "nav.back" : "nav.settings");
  const hint = formatHint(settings ? HINTS.back : HINTS.settings, mac);
  return (
    <div className="qm-corner">
      <button type="button" className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--bare" aria-label={text} title={`${text}  ${hint}`}
        onClick={() => actions.run(settings ? "settings.close" : "settings.toggle")}>
        {settings ? <ArrowLeft aria-hidden="true" /> : <Settings aria-hidden="true" />}
      </button>
    </div>
  );
}

function EmptyState() {
  const locale = useLocale();
  return (
    <div className="qm-empty qm-dots">
      <h1 className="qm-display">{translate(locale, "empty.title")}</h1>
    </div>
  );
}

export function Frame() {
  const view = useView((state) => state.view);
  const empty = useList((state) => state.items.length === 0);
  const dragging = useStore(dropStore, (state) => state.dragging);
  const inert = useStore(inertStore, (state) => state.count > 0);
  const covered = view === "settings" || view === "compare";

  useEffect(() => {
    setThumbUrl((item) => app().backend.thumbnailUrl(item));
    return startTasks();
  }, []);

  return (
    <div className="qm-app" data-view={view} inert={inert}>
      <Corner />
      <main className="qm-main" inert={covered} aria-hidden={covered ? true : undefined}>
        <Bar />
        <div className="qm-view">
          <div className="qm-view__page">
            {empty ? (
              <EmptyState />
            ) : (
              <div className="qm-compress">
                <Header />
                <TypeFilter />
                <ProgressRule />
                <FileList />
              </div>
            )}
          </div>
        </div>
        {dragging && !covered ? <div className="qm-drop" aria-hidden="true" /> : null}
      </main>
      <OptionsPanel />
      <StatusBar />
      {view === "settings" ? <SettingsPage /> : null}
      {view === "compare" ? <ComparePage /> : null}
      <UpdateBanner />
      <SupportNotice />
      <MenuLayer />
      <Toasts />
      <Announcer />
      <DialogLayer />
    </div>
  );
}
