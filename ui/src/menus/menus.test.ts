import { describe, expect, it } from "vitest";
import { createActionRegistry } from "../controls/registry";
import { defaultRecipe } from "../ipc/tables";
import { initialListState, type ListState } from "../stores/list";
import { makeItem, makeQueue, makeResult } from "../testing/fakeBackend";
import { acceleratorFor, buildMenus, isGuarded, itemEnabled, type MenuContext } from "./nativeMenu";

function context(list: Partial<ListState>, extra: Partial<MenuContext> = {}, view: Record<string, unknown> = {}): MenuContext {
  const state = { ...initialListState(), recipe: defaultRecipe(), ...list };
  const registry = createActionRegistry();
  for (const action of ["files.add", "items.remove", "queue.start", "queue.stop", "app.quit", "help.notices", "compare.toggle", "options.advanced", "items.restore"]) {
    registry.register(action, () => undefined);
  }
  const app = {
    list: { get: () => state },
    view: { get: () => ({ view: "compress", compareId: null, filter: "all", optionsOpen: true, ...view }) },
    selection: { get: () => ({ selected: new Set<string>(), anchor: null, active: null }) },
    engines: { get: () => ({ list: [] }) },
  };
  return { app: app as never, registry, onboardingOpen: false, inText: false, targets: [], ...extra };
}

describe("menu bar", () => {
  it("takes accelerators from the shortcut table", () => {
    expect(acceleratorFor("options.toggle")).toBe("CmdOrCtrl+Alt+KeyO");
    expect(acceleratorFor("compare.toggle")).toBeNull();
    expect(acceleratorFor("files.addFolder")).toBe("CmdOrCtrl+Shift+KeyO");
    expect(acceleratorFor("app.quit", "CmdOrCtrl+KeyQ")).toBe("CmdOrCtrl+KeyQ");
    expect(["items.remove", "items.reveal", "list.clear", "compare.toggle", "queue.start", "files.add"].map(isGuarded))
      .toEqual([true, true, true, true, false, false]);
  });

  it("builds the template with texts, system items and the select-all text item", () => {
    const menus = buildMenus("en", "1.2.3", () => true);
    expect(menus.map((menu) => menu.text)).toEqual(["Quillmark", "File", "Edit", "View", "Run", "Window", "Help"]);
    expect(menus[0]!.items[0]).toMatchObject({ kind: "about", version: "1.2.3", credits: "A feature-rich compressor and transcoder" });
    expect(menus[2]!.items.at(-1)).toMatchObject({ id: "list.selectAll:text", enabled: true, accelerator: "CmdOrCtrl+KeyA" });
  });

  it.each([
    ["remove needs target rows", "items.remove", {}, { targets: [] }, {}, false],
    ["remove with a target", "items.remove", { items: [makeItem("a")] }, { targets: ["a"] }, {}, true],
    ["a guarded item while typing", "items.remove", { items: [makeItem("a")] }, { targets: ["a"], inText: true }, {}, false],
    ["start while running", "queue.start", { items: [makeItem("a")], queue: makeQueue({ running: 1 }) }, {}, {}, false],
    ["start with a startable item", "queue.start", { items: [makeItem("a")] }, {}, {}, true],
    ["stop while running", "queue.stop", { queue: makeQueue({ queued: 2 }) }, {}, {}, true],
    ["add files on the settings page", "files.add", {}, {}, { view: "settings" }, false],
    ["onboarding open", "files.add", {}, { onboardingOpen: true }, {}, false],
    ["quit while onboarding", "app.quit", {}, { onboardingOpen: true }, {}, true],
    ["no handler", "list.clear", { items: [makeItem("a")] }, {}, {}, false],
    ["compare on the compare page", "compare.toggle", {}, {}, { view: "compare" }, true],
    ["advanced for images", "options.advanced", { items: [makeItem("a")] }, {}, {}, true],
    ["advanced with the panel closed", "options.advanced", { items: [makeItem("a")] }, {}, { optionsOpen: false }, false],
    ["restore with a backup", "items.restore", { items: [makeItem("a")], results: { a: makeResult("a", { backupId: "b1" }) } }, { targets: ["a"] }, {}, true],
  ] as const)("%s", (_name, action, list, extra, view, enabled) => {
    expect(itemEnabled(action, context(list as never, extra as never, view))).toBe(enabled);
  });
});
