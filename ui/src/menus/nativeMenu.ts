// The window's menu bar in desktop mode: built from the template in the current locale, its
// action items enabled by the rules below, refreshed 60 ms after any change that can matter.

import { APP_VERSION } from "../backend/types";
import { invokeCommand } from "../bridge/commands";
import type { Shell } from "../bridge/shell";
import { onboardingStore } from "../dialogs/onboarding";
import { actions as registry, type ActionRegistry } from "../controls/registry";
import { isTextField, SHORTCUTS } from "../controls/shortcuts";
import { translate, type Locale } from "../i18n/translate";
import { listController } from "../list/controller";
import { availableActions, canCompare } from "../list/rows";
import { anyFieldApplies, availableEncoders, buildOptionsModel } from "../options/model";
import type { App } from "../stores/app";
import { isBusy, startableIds } from "../stores/list";

export type MenuEntry =
  | { kind: "separator" }
  | { kind: "system"; role: string; text: string }
  | { kind: "about"; text: string; name: string; version: string; credits: string }
  | { kind: "action"; id: string; text: string; accelerator: string | null; enabled: boolean };

export interface Menu {
  id: string;
  text: string;
  items: MenuEntry[];
}

type TemplateItem = "-" | { system: string; key: string } | { action: string; key: string; accelerator?: string; text?: true } | { about: true };

const SEP = "-" as const;
const TEMPLATE: ReadonlyArray<{ id: string; key: string; items: TemplateItem[] }> = [
  { id: "app", key: "menubar.app", items: [
    { about: true }, SEP, { action: "settings.toggle", key: "menubar.settings" }, SEP,
    { action: "app.quit", key: "menubar.quit", accelerator: "CmdOrCtrl+KeyQ" },
  ] },
  { id: "file", key: "menubar.file", items: [
    { action: "files.add", key: "menubar.addFiles" }, { action: "files.addFolder", key: "menubar.addFolder" }, SEP,
    { action: "items.reveal", key: "menubar.reveal" }, SEP,
    { action: "items.remove", key: "menubar.remove" }, { action: "list.clear", key: "menubar.clear" }, SEP,
    { system: "closeWindow", key: "menubar.closeWindow" },
  ] },
  { id: "edit", key: "menubar.edit", items: [
    { system: "undo", key: "menubar.undo" }, { system: "redo", key: "menubar.redo" }, SEP,
    { system: "cut", key: "menubar.cut" }, { system: "copy", key: "menubar.copy" }, { system: "paste", key: "menubar.paste" },
    { action: "list.selectAll", key: "menubar.selectAll", text: true },
  ] },
  { id: "view", key: "menubar.view", items: [
    { action: "options.toggle", key: "menubar.options" }, { action: "options.advanced", key: "menubar.advanced" }, SEP,
    { action: "compare.toggle", key: "menubar.compare" }, SEP, { system: "fullscreen", key: "menubar.fullscreen" },
  ] },
  { id: "run", key: "menubar.run", items: [
    { action: "queue.start", key: "menubar.start" }, { action: "queue.stop", key: "menubar.stop" }, SEP,
    { action: "items.redo", key: "menubar.compressAgain" }, { action: "items.restore", key: "menubar.restore" },
  ] },
  { id: "window", key: "menubar.window", items: [{ system: "minimize", key: "menubar.minimize" }, { system: "zoom", key: "menubar.zoom" }] },
  { id: "help", key: "menubar.help", items: [{ action: "help.notices", key: "menubar.notices" }] },
];

export const TEXT_SUFFIX = ":text";

/** The accelerator: the first table row of the action with mod or alt, else the item's own. */
export function acceleratorFor(action: string, own?: string): string | null {
  const entry = SHORTCUTS.find((row) => row.action === action && (row.mod || row.alt));
  if (!entry) return own ?? null;
  return [entry.mod ? "CmdOrCtrl" : null, entry.shift ? "Shift" : null, entry.alt ? "Alt" : null, entry.code].filter(Boolean).join("+");
}

/** Guarded: the action has table rows and none works in text. */
export function isGuarded(action: string): boolean {
  const rows = SHORTCUTS.filter((row) => row.action === action);
  return rows.length > 0 && rows.every((row) => !row.inText);
}

export interface MenuContext {
  app: App;
  registry: ActionRegistry;
  onboardingOpen: boolean;
  inText: boolean;
  targets: string[];
}

function ruleAllows(action: string, ctx: MenuContext): boolean {
  const { app, targets } = ctx;
  const list = app.list.get();
  const view = app.view.get();
  const compress = view.view === "compress";
  const hasItems = list.items.length > 0;
  switch (action) {
    case "files.add":
    case "files.addFolder":
      return view.view !== "settings" && view.view !== "compare";
    case "options.toggle":
      return hasItems;
    case "options.advanced": {
      if (!compress || !view.optionsOpen || !hasItems) return false;
      const model = buildOptionsModel(list, app.selection.get().selected);
      return model !== null && anyFieldApplies(model, availableEncoders(app.engines.get().list));
    }
    case "items.reveal":
    case "items.remove":
      return compress && targets.length > 0;
    case "list.clear":
      return compress && !isBusy(list) && hasItems;
    case "compare.toggle": {
      if (view.view === "compare") return true;
      if (!compress) return false;
      const { active, selected } = app.selection.get();
      const id = active !== null && selected.has(active) ? active : targets[0];
      const item = id === undefined ? undefined : list.items.find((entry) => entry.id === id);
      return item !== undefined && canCompare(item, list.plans[item.id], list.results[item.id]);
    }
    case "queue.start":
      return compress && !isBusy(list) && startableIds(list).length > 0;
    case "queue.stop":
      return isBusy(list);
    case "items.redo":
      return compress && availableActions(list, targets).includes("redo");
    case "items.restore":
      return compress && availableActions(list, targets).includes("restore");
    default:
      return true;
  }
}

export function itemEnabled(action: string, ctx: MenuContext): boolean {
  if (ctx.onboardingOpen && action !== "app.quit" && action !== "help.notices") return false;
  if (!ctx.registry.has(action)) return false;
  if (isGuarded(action) && ctx.inText) return false;
  return ruleAllows(action, ctx);
}

export function buildMenus(locale: Locale, version: string, enabled: (action: string) => boolean): Menu[] {
  const text = (key: string) => translate(locale, key);
  return TEMPLATE.map((menu) => ({
    id: menu.id,
    text: text(menu.key),
    items: menu.items.map((item): MenuEntry => {
      if (item === SEP) return { kind: "separator" };
      if ("about" in item) {
        return { kind: "about", text: text("menubar.about"), name: "Quillmark", version, credits: text("settings.tagline") };
      }
      if ("system" in item) return { kind: "system", role: item.system, text: text(item.key) };
      const id = item.text ? `${item.action}${TEXT_SUFFIX}` : item.action;
      return { kind: "action", id, text: text(item.key), accelerator: acceleratorFor(item.action, item.accelerator), enabled: item.text ? true : enabled(item.action) };
    }),
  }));
}

export const MENU_EVENT = "menu";
export const REFRESH_MS = 60;

/** Desktop mode: builds the menu bar, rebuilds it per locale, refreshes enabled states and runs chosen items. */
export function startNativeMenu(app: App, shell: Shell): () => void {
  const context = (): MenuContext => ({
    app,
    registry,
    onboardingOpen: onboardingStore.getState().open,
    inText: isTextField(document.activeElement),
    targets: listController.targets(),
  });
  const sent = new Map<string, boolean>();
  let chain: Promise<void> = Promise.resolve();
  let version: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;

  const refresh = async () => {
    timer = null;
    const ctx = context();
    for (const id of [...sent.keys()]) {
      const enabled = itemEnabled(id, ctx);
      if (sent.get(id) === enabled) continue;
      sent.set(id, enabled);
      await invokeCommand(shell, "menu.enable", { id, enabled }).catch(() => undefined);
    }
  };
  const askRefresh = () => {
    if (timer === null && !stopped) timer = setTimeout(() => void refresh(), REFRESH_MS);
  };

  const build = () => {
    chain = chain.then(async () => {
      try {
        if (version === null) version = await app.backend.appInfo().then((info) => info.version, () => APP_VERSION);
        const ctx = context();
        const menus = buildMenus(app.locale.store.getState().locale, version, (action) => itemEnabled(action, ctx));
        await invokeCommand(shell, "menu.set", { menus });
        sent.clear();
        for (const menu of menus) for (const item of menu.items) if (item.kind === "action") sent.set(item.id, item.enabled);
        for (const id of [...sent.keys()]) if (id.endsWith(TEXT_SUFFIX)) sent.delete(id);
      } catch (error) {
        console.error("[menu] build failed", error);
      }
      await refresh();
    });
  };

  const choose = (payload: unknown) => {
    const id = (payload as { id?: unknown } | null)?.id;
    if (typeof id !== "string") return;
    if (id.endsWith(TEXT_SUFFIX)) {
      const action = id.slice(0, -TEXT_SUFFIX.length);
      if (isTextField(document.activeElement)) document.execCommand("selectAll");
      else if (ruleAllows(action, context()) && !onboardingStore.getState().open) registry.run(action, "menu");
      return;
    }
    if (itemEnabled(id, context())) registry.run(id, "menu");
  };

  const stops: Array<() => void> = [];
  let unlisten: (() => void) | null = null;
  shell.listen(MENU_EVENT, choose).then((stop) => (stopped ? stop() : (unlisten = stop)), () => undefined);
  stops.push(app.locale.store.subscribe((state, previous) => state.locale !== previous.locale && build()));
  for (const store of [app.view.store, app.selection.store, app.engines.store, app.list.store, onboardingStore] as const) {
    stops.push((store as { subscribe(listener: () => void): () => void }).subscribe(askRefresh));
  }
  document.addEventListener("focusin", askRefresh);
  build();
  return () => {
    stopped = true;
    unlisten?.();
    for (const stop of stops) stop();
    document.removeEventListener("focusin", askRefresh);
    if (timer !== null) clearTimeout(timer);
  };
}
