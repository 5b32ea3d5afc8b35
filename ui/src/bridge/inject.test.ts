import { describe, expect, it } from "vitest";
import { createDesktopShell } from "./desktopShell";
import { shellGlobal } from "./shellGlobal";
import source from "../../shell/bridge-inject.js?raw";

// The script the shell injects, run against a stand-in for WebKit's message handler, must give
// the page a working bridge.
describe("the shell's injected script", () => {
  it("defines the bridge the page talks to", async () => {
    const posted: string[] = [];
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
    const bridge = shellGlobal(window);
    expect(bridge?.protocol).toBe(1);

    const shell = createDesktopShell(bridge!);
    expect(await shell.invoke("app_info", {})).toEqual({ name: "Quillmark", version: "0.6.0" });
    expect(JSON.parse(posted[0]!)).toEqual({ cmd: "app_info", args: {} });

    const seen: unknown[] = [];
    await shell.listen("open-paths", (payload) => seen.push(payload));
    // What the shell evaluates for one event.
    new Function("window", 'window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.onEvent && window.__QUILLMARK_SHELL__.onEvent("open-paths", ["/a.jpg"]);')(window);
    expect(seen).toEqual([["/a.jpg"]]);
  });
});
