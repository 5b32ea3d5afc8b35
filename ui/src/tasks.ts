// The action handlers start-up registers: view, list and application actions.

import type { LeaveGuard } from "./menus/leave";
import { translate } from "./i18n/translate";
import type { App } from "./stores/app";
import { isBusy, startableIds } from "./stores/list";
import { chooseFiles } from "./list/adding";
import { comparePage, listController, openComparePage } from "./list/controller";
import { availableActions, canCompare } from "./list/rows";
import { actions, registerAll } from "./controls/registry";

const inCompress = (app: App) => app.view.get().view === "compress";
const hasItems = (app: App) => app.list.get().items.length > 0;

export function registerViewActions(app: App): () => void {
  const stop = registerAll(actions, {
    "options.toggle": () => {
      if (hasItems(app)) app.view.toggleOptions();
    },
    "options.advanced": () => {
      if (hasItems(app)) void app.settings.setSetting("advanced", !app.settings.get().advanced);
    },
    "settings.open": () => app.settingsPage.open(),
    "settings.toggle": () => (app.view.get().view === "settings" ? actions.run("settings.close", "ui") : app.settingsPage.open()),
  });
  let stopClose: (() => void) | null = null;
  const follow = () => {
    const inSettings = app.view.get().view === "settings";
    if (inSettings && !stopClose) stopClose = actions.register("settings.close", () => app.settingsPage.close());
    if (!inSettings && stopClose) {
      stopClose();
      stopClose = null;
    }
  };
  follow();
  const stopView = app.view.store.subscribe(follow);
  return () => {
    stop();
    stopView();
    stopClose?.();
  };
}

export function registerListActions(app: App): () => void {
  const notPage = () => app.view.get().view !== "settings" && app.view.get().view !== "compare";
  return registerAll(actions, {
    "files.add": () => {
      if (notPage()) void chooseFiles(app, false);
    },
    "files.addFolder": () => {
      if (notPage()) void chooseFiles(app, app.shell !== null);
    },
    "queue.start": () => {
      const state = app.list.get();
      if (inCompress(app) && !isBusy(state) && startableIds(state).length > 0) void app.actions.startRun();
    },
    "queue.stop": () => {
      if (isBusy(app.list.get())) void app.actions.stopRun();
    },
    "list.selectAll": () => {
      if (inCompress(app)) app.selection.selectAll(listController.visible());
    },
    "list.up": () => inCompress(app) && listController.move(-1, false),
    "list.down": () => inCompress(app) && listController.move(1, false),
    "list.extendUp": () => inCompress(app) && listController.move(-1, true),
    "list.extendDown": () => inCompress(app) && listController.move(1, true),
    "list.escape": () => {
      if (inCompress(app)) app.selection.clear();
    },
    "items.remove": () => {
      if (inCompress(app)) void listController.keyboardRemove();
    },
    "items.reveal": () => {
      if (!inCompress(app)) return;
      const first = listController.targets()[0];
      if (first) listController.runRowAction("reveal", [first]);
    },
    "compare.toggle": () => {
      const view = app.view.get().view;
      if (view === "compare") {
        comparePage.close();
        return;
      }
      if (view !== "compress") return;
      const state = app.list.get();
      const { active, selected } = app.selection.get();
      const id = active !== null && selected.has(active) ? active : listController.targets()[0];
      const item = id === undefined ? undefined : state.items.find((entry) => entry.id === id);
      if (item && canCompare(item, state.plans[item.id], state.results[item.id])) openComparePage(item.id);
    },
    "list.clear": () => {
      const state = app.list.get();
      if (inCompress(app) && !isBusy(state) && state.items.length > 0) void app.actions.clearList();
    },
  });
}

export function registerAppActions(app: App, guard: LeaveGuard): () => void {
  const forTargets = (action: "redo" | "restore") => () => {
    if (!inCompress(app)) return;
    const rows = listController.targets();
    if (availableActions(app.list.get(), rows).includes(action)) listController.runRowAction(action, rows);
  };
  return registerAll(actions, {
    "items.redo": forTargets("redo"),
    "items.restore": forTargets("restore"),
    "help.notices": () => {
      app.backend.revealNotices().catch(() => app.actions.showToast(translate(app.locale.store.getState().locale, "toast.noticesFailed")));
    },
    "app.quit": () => void guard.quit(),
  });
}
