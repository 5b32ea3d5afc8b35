import { describe, expect, it } from "vitest";
import { wireName, type CoreOperation, type ShellCommand } from "./commands";

describe("shell commands", () => {
  it.each<[CoreOperation | ShellCommand, string]>([
    ["itemsAdd", "items_add"],
    ["lightLimitSet", "light_limit_set"],
    ["appInfo", "app_info"],
    ["queueState", "queue_state"],
    ["plans", "plans"],
    ["window.closeGuard", "window.close_guard"],
    ["menu.enable", "menu.enable"],
  ])("%s goes out as %s", (command, wire) => {
    expect(wireName(command)).toBe(wire);
  });

  it("are invoked only through this module", () => {
    const sources = import.meta.glob<string>("../**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });
    const callers = Object.entries(sources)
      .filter(([path]) => !/\.test\.tsx?$/.test(path) && path !== "./commands.ts")
      .filter(([, text]) => /\.invoke\s*\(/.test(text))
      .map(([path]) => path);
    expect(Object.keys(sources)).toContain("./commands.ts");
    expect(Object.keys(sources)).toContain("../menus/nativeMenu.ts");
    expect(callers).toEqual([]);
  });
});
