import { describe, expect, it } from "vitest";
import { BIG_REPLY, createDesktopShell } from "./desktopShell";
import { isDesktopMode, type QuillmarkShellGlobal } from "./shellGlobal";

// A stand-in for the injected bridge: answers requests from a table, records what was posted.
function fakeGlobal(answer: (request: { cmd: string; args: Record<string, unknown> }) => string | Promise<string>) {
  const posted: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const bridge: QuillmarkShellGlobal = {
    protocol: 1,
    onEvent: null,
    post: async (message) => {
      const request = JSON.parse(message);
      posted.push(request);
      return answer(request);
    },
  };
  return { bridge, posted };
}

describe("desktop mode detection", () => {
  it.each([
    [{}, false],
    [{ __QUILLMARK_SHELL__: null }, false],
    [{ __QUILLMARK_SHELL__: { protocol: 1 } }, true],
  ])("%j is desktop: %s", (scope, expected) => {
    expect(isDesktopMode(scope)).toBe(expected);
  });
});

describe("desktop shell", () => {
  it("posts {cmd, args} and unwraps ok and err replies", async () => {
    const { bridge, posted } = fakeGlobal(({ cmd }) => {
      if (cmd === "app_info") return JSON.stringify({ ok: { name: "Quillmark" } });
      if (cmd === "items_remove") return JSON.stringify({ err: { code: "not_found", message: "no item" } });
      if (cmd === "nothing") return JSON.stringify({ ok: null });
      return JSON.stringify({ err: `unknown command ${cmd}` });
    });
    const shell = createDesktopShell(bridge);
    expect(await shell.invoke("app_info", {})).toEqual({ name: "Quillmark" });
    expect(await shell.invoke("nothing", {})).toBeNull();
    await expect(shell.invoke("items_remove", { args: { ids: ["i1"] } })).rejects.toEqual({ code: "not_found", message: "no item" });
    await expect(shell.invoke("bogus", {})).rejects.toBe("unknown command bogus");
    expect(posted[2]).toEqual({ cmd: "items_remove", args: { args: { ids: ["i1"] } } });
  });

  it("reads a big reply in a task after the one it came in, a small one at once", async () => {
    const big = JSON.stringify({ ok: { items: [{ name: "x".repeat(BIG_REPLY) }] } });
    const small = JSON.stringify({ ok: 1 });
    const { bridge } = fakeGlobal(({ cmd }) => (cmd === "big" ? big : small));
    const shell = createDesktopShell(bridge);
    for (const [cmd, sameTask] of [["small", true], ["big", false]] as const) {
      let settled = false;
      const answer = shell.invoke(cmd, {}).then((value) => {
        settled = true;
        return value;
      });
      // Every microtask of this task runs before a timer: a reply read in this task is in.
      await new Promise<void>((resolve) => {
        let turns = 0;
        const turn = (): void => {
          if (++turns < 50) void Promise.resolve().then(turn);
          else resolve();
        };
        turn();
      });
      expect(settled, cmd).toBe(sameTask);
      expect(await answer, cmd).toEqual(JSON.parse(cmd === "big" ? big : small).ok);
    }
  });

  it.each([
    ["a rejected post", () => Promise.reject(new Error("handler gone")), "handler gone"],
    ["a reply that is not JSON", () => "<html>", "bridge reply is not JSON: <html>"],
    ["a reply of another shape", () => "[1]", "bridge reply has an unexpected shape: [1]"],
  ])("turns %s into a text rejection", async (_name, answer, message) => {
    const { bridge } = fakeGlobal(answer as () => string);
    await expect(createDesktopShell(bridge).invoke("app_info", {})).rejects.toBe(message);
  });

  it("delivers events through onEvent to every listener of that name", async () => {
    const { bridge } = fakeGlobal(() => JSON.stringify({ ok: null }));
    const shell = createDesktopShell(bridge);
    const seen: unknown[] = [];
    const off = await shell.listen("job-done", (payload) => seen.push(payload));
    await shell.listen("queue-state", () => seen.push("wrong"));
    bridge.onEvent!("job-done", { id: "i1" });
    off();
    bridge.onEvent!("job-done", { id: "i2" });
    expect(seen).toEqual([{ id: "i1" }]);
  });

  it("speaks the store and theme requests", async () => {
    const values = new Map<string, unknown>();
    const { bridge, posted } = fakeGlobal(({ cmd, args }) => {
      if (cmd === "store.set") values.set(args.key as string, args.value);
      if (cmd === "store.get") {
        return JSON.stringify({ ok: values.has(args.key as string) ? { value: values.get(args.key as string) } : {} });
      }
      return JSON.stringify({ ok: null });
    });
    const shell = createDesktopShell(bridge);
    const store = await shell.openStore("settings.json", { autoSaveMs: 100 });
    const changes: unknown[] = [];
    await store.onKeyChange("settings", (value) => changes.push(value));
    expect(await store.get("settings")).toBeUndefined();
    await store.set("settings", { theme: "dark" });
    expect(await store.get("settings")).toEqual({ theme: "dark" });
    await store.save();
    await shell.setTheme(null);
    expect(changes).toEqual([{ theme: "dark" }]);
    expect(posted.map((request) => request.cmd)).toEqual([
      "store.load", "store.get", "store.set", "store.get", "store.save", "window.set_theme",
    ]);
    expect(posted[0]!.args).toEqual({ path: "settings.json", autoSaveMs: 100 });
    expect(posted[5]!.args).toEqual({ theme: null });
  });
});
