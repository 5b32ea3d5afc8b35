import { describe, expect, it } from "vitest";
import { handleKeyPress, suppressShortcuts } from "./keyboard";
import { placeMenu } from "./menu";
import { isMacText } from "./platform";
import { createActionRegistry } from "./registry";
import { formatHint, hintCaps, HINTS, matchShortcuts, type KeyPress } from "./shortcuts";

const press = (code: string, extra: Partial<KeyPress> = {}): KeyPress => ({
  code, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, repeat: false, ...extra,
});

describe("action registry", () => {
  it("runs once when the menu and the keyboard both see one press", () => {
    let clock = 0;
    const registry = createActionRegistry(() => clock);
    let runs = 0;
    registry.register("files.add", () => (runs += 1));
    expect(registry.run("files.add", "menu")).toBe(true);
    clock = 50;
    expect(registry.run("files.add", "key")).toBe(true);
    expect(runs).toBe(1);
    clock = 200;
    registry.run("files.add", "key");
    registry.run("files.add", "ui");
    registry.run("files.add", "ui");
    expect(runs).toBe(4);
    expect(registry.run("nothing")).toBe(false);
  });

  it("unregisters only the handler it registered", () => {
    const registry = createActionRegistry();
    const first = registry.register("a", () => undefined);
    registry.register("a", () => undefined);
    first();
    expect(registry.has("a")).toBe(true);
  });
});

describe("shortcuts", () => {
  const none = { inText: false, onControl: false };
  it.each([
    ["Ctrl+O", press("KeyO", { ctrlKey: true }), none, ["files.add"]],
    ["Ctrl+Shift+O", press("KeyO", { ctrlKey: true, shiftKey: true }), none, ["files.addFolder"]],
    ["Ctrl+Alt+O", press("KeyO", { ctrlKey: true, altKey: true }), none, ["options.toggle"]],
    ["Escape", press("Escape"), none, ["settings.close", "compare.close", "list.escape"]],
    ["Ctrl+Backspace in a text field", press("Backspace", { ctrlKey: true }), { inText: true, onControl: false }, []],
    ["Ctrl+Enter in a text field", press("Enter", { ctrlKey: true }), { inText: true, onControl: false }, ["queue.start"]],
    ["Space on a button", press("Space"), { inText: false, onControl: true }, []],
    ["held Down", press("ArrowDown", { repeat: true }), none, ["list.down"]],
    ["held Ctrl+R", press("KeyR", { ctrlKey: true, repeat: true }), none, []],
    ["Meta+O off the Mac", press("KeyO", { metaKey: true }), none, []],
  ])("%s", (_name, key, focus, expected) => {
    expect(matchShortcuts(key, focus, false).map((row) => row.action)).toEqual(expected);
  });

  it("on a Mac, mod is Command and Control matches nothing", () => {
    expect(matchShortcuts(press("KeyO", { metaKey: true }), { inText: false, onControl: false }, true).map((r) => r.action)).toEqual(["files.add"]);
    expect(matchShortcuts(press("KeyO", { ctrlKey: true }), { inText: false, onControl: false }, true)).toEqual([]);
  });

  it("runs the first registered match and prevents the default; nothing while suppressed", () => {
    const registry = createActionRegistry();
    const ran: string[] = [];
    registry.register("list.escape", () => ran.push("list.escape"));
    let prevented = 0;
    const event = { ...press("Escape"), defaultPrevented: false, isComposing: false, preventDefault: () => (prevented += 1) };
    expect(handleKeyPress(event, null, registry, false)).toBe(true);
    const release = suppressShortcuts();
    expect(handleKeyPress(event, null, registry, false)).toBe(false);
    release();
    expect(ran).toEqual(["list.escape"]);
    expect(prevented).toBe(1);
  });

  it.each([
    ["add", "Ctrl+O", "⌘O"],
    ["clear", "Ctrl+Shift+K", "⇧⌘K"],
    ["start", "Ctrl+Enter", "⌘↩"],
    ["back", "Esc", "⎋"],
    ["options", "Ctrl+Alt+O", "⌥⌘O"],
    ["settings", "Ctrl+,", "⌘,"],
    ["remove", "Ctrl+Backspace", "⌘⌫"],
  ] as const)("hint %s", (name, linux, macText) => {
    expect(formatHint(HINTS[name], false)).toBe(linux);
    expect(formatHint(HINTS[name], true)).toBe(macText);
  });

  it.each([
    [false, ["Ctrl", "Enter"]],
    [true, ["⌘", "↩"]],
  ])("the start key caps on a Mac %s", (isMac, caps) => {
    expect(hintCaps(HINTS.start, isMac)).toEqual(caps);
  });

  it.each([
    ["MacIntel", "", true],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", false],
    ["", "Mozilla/5.0 (iPad)", true],
  ])("platform %j is Mac: %s", (platform, agent, expected) => {
    expect(isMacText(platform, agent)).toBe(expected);
  });
});

describe("popup menu placement", () => {
  it.each([
    ["opened 5 px from the right edge", 995, 100, false, { left: 1000 - 8 - 240, top: 100 }],
    ["right-aligned at a button", 600, 40, true, { left: 360, top: 40 }],
    ["near the bottom", 100, 790, false, { left: 100, top: 800 - 8 - 120 }],
    ["at the top-left corner", 2, 2, false, { left: 8, top: 8 }],
  ])("%s", (_name, x, y, right, expected) => {
    expect(placeMenu(x, y, 240, 120, right, 1000, 800)).toEqual(expected);
  });
});
