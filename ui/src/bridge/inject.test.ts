import { describe, expect, it, vi } from "vitest";
import { createDesktopShell } from "./desktopShell";
import { shellGlobal } from "./shellGlobal";
import source from "../../shell/bridge-inject.js?raw";

// The script the shell injects, run against a stand-in for WebKit's message handler, must give
// the page a working bridge.
function injected(posted: string[] = []): Record<string, unknown> {
  const window: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        quillmark: {
          postMessage: async (text: string) => {
            posted.push(text);
            return JSON.stringify({ ok: { name: "Quillmark", version: "0.6.0" } });
          },
        },
      },
    },
  };
  new Function("window", source)(window);
  return window;
}

// What the shell evaluates for the events it had pending, built as it builds it: the events'
// JSON text in a quoted literal, quotes and backslashes escaped.
function deliveryScript(events: [string, unknown][]): string {
  const text = JSON.stringify(events).replace(/[\\']/g, (c) => `\\${c}`);
  return `window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.deliver && window.__QUILLMARK_SHELL__.deliver(JSON.parse('${text}'));`;
}

describe("the shell's injected script", () => {
  it("defines the bridge the page talks to", async () => {
    const posted: string[] = [];
    const window = injected(posted);
    const bridge = shellGlobal(window);
    expect(bridge?.protocol).toBe(1);

    const shell = createDesktopShell(bridge!);
    expect(await shell.invoke("app_info", {})).toEqual({ name: "Quillmark", version: "0.6.0" });
    expect(JSON.parse(posted[0]!)).toEqual({ cmd: "app_info", args: {} });

    const seen: unknown[] = [];
    await shell.listen("open-paths", (payload) => seen.push(payload));
    new Function("window", deliveryScript([["open-paths", ["/a.jpg"]]]))(window);
    expect(seen).toEqual([["/a.jpg"]]);
  });

  it("hands a burst of events to the listeners one by one, in order", async () => {
    const window = injected();
    const bridge = shellGlobal(window)!;
    // Before the page listens, a delivery is dropped quietly.
    new Function("window", deliveryScript([["scan-progress", { found: 1 }]]))(window);

    const shell = createDesktopShell(bridge);
    const seen: [string, unknown][] = [];
    await shell.listen("scan-progress", (payload) => seen.push(["scan-progress", payload]));
    await shell.listen("items-changed", (payload) => seen.push(["items-changed", payload]));
    await shell.listen("items-changed", () => {
      throw new Error("a failing listener");
    });
    // A wrapper around onEvent (as the window tests set) sees each event of the burst, and one
    // that throws does not stop the rest.
    const page = bridge.onEvent!;
    const wrapped: string[] = [];
    bridge.onEvent = (name, payload) => {
      wrapped.push(name);
      if (name === "fails") throw new Error("a failing wrapper");
      page(name, payload);
    };
    const burst: [string, unknown][] = [
      ["scan-progress", { found: 2, name: "it's \\ a \"b\" \u2028" }],
      ["items-changed", [{ id: "i1" }]],
      ["fails", null],
      ["unheard", 1],
      ["scan-progress", { found: 3 }],
    ];
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    new Function("window", deliveryScript(burst))(window);
    expect(errors).toHaveBeenCalledTimes(2);  // the failing listener and the failing wrapper
    errors.mockRestore();
    expect(wrapped).toEqual(["scan-progress", "items-changed", "fails", "unheard", "scan-progress"]);
    expect(seen).toEqual([
      ["scan-progress", { found: 2, name: "it's \\ a \"b\" \u2028" }],
      ["items-changed", [{ id: "i1" }]],
      ["scan-progress", { found: 3 }],
    ]);
  });
});
