import { afterEach, describe, expect, it, vi } from "vitest";
import { createFakeShell, Rejection } from "../bridge/fakeShell";
import { defaultRecipe } from "../ipc/tables";
import { createDesktopBackend, validateItemsList } from "./desktopBackend";
import { BackendError } from "./types";

const queue = { running: 0, queued: 0, total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0, bytesBefore: 0, bytesAfter: 0, fraction: 0 };
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup() {
  const shell = createFakeShell();
  const backend = createDesktopBackend(shell);
  return { shell, backend };
}

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("desktop backend calls", () => {
  it("wraps core arguments in args and sends shell arguments as they are", async () => {
    const { shell, backend } = setup();
    shell.handle("light_limit_set", () => ({ limit: 4 }));
    shell.handle("start", () => queue);
    shell.handle("recipe_set", () => ({ recipe: defaultRecipe(), plans: [] }));
    shell.handle("housekeeping", () => ({ removed: 0 }));
    shell.handle("reveal_path", () => null);
    shell.handle("app_info", () => ({ name: "Quillmark", version: "0.6.0" }));

    await backend.lightLimitSet(null);
    await backend.start();
    await backend.start(["i1"]);
    await backend.recipeSet({ quality: { mode: "smart" } });
    await backend.housekeeping(7);
    await backend.revealPath("/a/b.jpg");
    await backend.appInfo();

    expect(shell.calls).toEqual([
      { command: "light_limit_set", args: { args: { limit: null } } },
      { command: "start", args: { args: {} } },
      { command: "start", args: { args: { ids: ["i1"] } } },
      { command: "recipe_set", args: { args: { quality: { mode: "smart" } } } },
      { command: "housekeeping", args: { args: { days: 7 } } },
      { command: "reveal_path", args: { path: "/a/b.jpg" } },
      { command: "app_info", args: {} },
    ]);
  });

  it.each([
    ["a code-and-message rejection", { code: "not_found", message: "no item \"i9\"" }, "not_found", "no item \"i9\""],
    ["a plain-text rejection", "unknown command foo", "ipc", "unknown command foo"],
    ["an object without a message", { code: "io" }, "ipc", "{\"code\":\"io\"}"],
  ])("maps %s", async (_name, rejection, code, message) => {
    const { shell, backend } = setup();
    shell.handle("items_remove", () => {
      throw new Rejection(rejection);
    });
    const error = await backend.itemsRemove(["i9"]).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(BackendError);
    expect(error).toMatchObject({ name: "BackendError", code, message });
  });

  it.each([
    ["a recipe with an extra key", "recipe_get", () => ({ ...defaultRecipe(), image: { ...defaultRecipe().image, extra: 1 } }), (b: ReturnType<typeof setup>["backend"]) => b.recipeGet()],
    ["an empty object where null is due", "items_clear", () => ({}), (b: ReturnType<typeof setup>["backend"]) => b.itemsClear()],
    ["a negative count", "backups_info", () => ({ bytes: -1, batches: 0 }), (b: ReturnType<typeof setup>["backend"]) => b.backupsInfo()],
  ])("refuses %s as invalid_response", async (_name, command, reply, call) => {
    const { shell, backend } = setup();
    shell.handle(command, reply);
    const error = await call(backend).catch((e: unknown) => e);
    expect(error).toMatchObject({ code: "invalid_response" });
    expect((error as BackendError).message).toMatch(/ returned an unexpected shape: /);
  });

  it("hands on the validated copy without unknown keys", async () => {
    const { shell, backend } = setup();
    shell.handle("queue_state", () => ({ ...queue, extra: true }));
    expect(await backend.queueState()).toEqual(queue);
  });
});

describe("desktop backend pictures", () => {
  it("builds the qm addresses", async () => {
    const { backend } = setup();
    const item = { id: "i 1", size: 10, modifiedAt: -3 };
    expect(backend.thumbnailUrl(item)).toBe("qm://localhost/thumb/i%201?v=10--3");
    expect(await backend.pictureUrl(item, "output", "0-5")).toBe("qm://localhost/full/i%201/output?v=0-5");
    expect(await backend.previewUrl("k/1")).toBe("qm://localhost/preview/k%2F1");
  });

  it.each([
    [-5.6, 0],
    [1234.5, 1235],
    [1234.4, 1234],
    [0, 0],
  ])("asks a frame at %s ms as t=%s", async (t, expected) => {
    const { backend } = setup();
    expect(await backend.frameUrl({ id: "i1" }, "original", t, "1-2")).toBe(
      `qm://localhost/frame/i1/original?t=${expected}&v=1-2`,
    );
  });
});

describe("desktop backend events", () => {
  it("passes valid payloads and drops invalid ones with a console line", async () => {
    const { shell, backend } = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const seen: unknown[] = [];
    backend.on("scan-progress", (payload) => seen.push(payload));
    await flush();
    shell.emit("scan-progress", { found: 3, extra: 1 });
    shell.emit("scan-progress", { found: -1 });
    shell.emit("scan-progress", { found: 7, note: "scanLimit", message: "only the first 7 files were added" });
    expect(seen).toEqual([{ found: 3 }, { found: 7, note: "scanLimit", message: "only the first 7 files were added" }]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]![0]).toBe("[backend] scan-progress payload has an unexpected shape");
  });

  it("checks the rows an add sends off the event's turn, keeping the events in order", async () => {
    const { shell, backend } = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const seen: unknown[] = [];
    backend.on("scan-progress", (payload) => seen.push(payload));
    await flush();
    const item = { id: "i1", path: "/a/p.png", name: "p.png", dir: "/a", ext: "png", kind: "image", format: "png", size: 3, modifiedAt: 1, info: {}, supported: true };
    const plan = { id: "i1", action: "compress", engine: "image", targetFormat: "png", targetExt: "png", notes: [] };
    shell.emit("scan-progress", { found: 2, probed: 2, items: [item, { id: 3 }], plans: [plan], results: [] });
    shell.emit("scan-progress", { found: 2, probed: 2 });
    expect(seen).toEqual([]);
    await vi.waitFor(() => expect(seen).toHaveLength(2));
    expect(seen).toEqual([{ found: 2, probed: 2, items: [item], plans: [plan], results: [] }, { found: 2, probed: 2 }]);
    expect(warn).toHaveBeenCalledTimes(1);  // the bad row, dropped
  });

  it("lets a frame be drawn when the rows of many events in one turn take long to check", async () => {
    const { shell, backend } = setup();
    const seen: number[] = [];
    backend.on("scan-progress", (payload) => seen.push(payload.items!.length));
    await flush();
    // A clock that moves 6 ms at every look (eight rows checked on a slow machine), and frames
    // that come only when asked.
    let clock = 1e6;
    vi.spyOn(performance, "now").mockImplementation(() => (clock += 6));
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => frames.push(run));
    const row = (n: number) => ({ id: `i${n}`, path: `/a/${n}.png`, name: `${n}.png`, dir: "/a", ext: "png", kind: "image", format: "png", size: 3, modifiedAt: 1, info: {}, supported: true });
    for (let event = 0; event < 6; event += 1) {
      shell.emit("scan-progress", { found: 48, probed: 48, items: Array.from({ length: 8 }, (_, n) => row(event * 8 + n)), plans: [], results: [] });
    }
    await vi.waitFor(() => expect(frames).toHaveLength(1));
    expect(seen.length).toBeLessThan(6);
    while (seen.length < 6) {
      frames.splice(0).forEach((run) => run(0));
      await flush();
    }
    expect(seen).toEqual([8, 8, 8, 8, 8, 8]);
  });

  it("answers an add after its events' rows reached the handlers, taking those rows as checked", async () => {
    const { shell, backend } = setup();
    const seen: Array<{ items?: unknown[] }> = [];
    backend.on("scan-progress", (payload) => seen.push(payload));
    await flush();
    const row = (id: string) => ({ id, path: `/a/${id}.png`, name: `${id}.png`, dir: "/a", ext: "png", kind: "image", format: "png", size: 3, modifiedAt: 1, info: {}, supported: true });
    const parse = vi.fn();
    shell.handle("items_add", () => {
      shell.emit("scan-progress", { found: 2, probed: 2, items: [row("i1")], plans: [], results: [] });
      return [row("i1"), { ...row("i2"), get kind() { parse(); return "image"; } }];
    });
    const added = await backend.itemsAdd(["/a"]);
    expect(seen).toHaveLength(1);
    expect(added).toEqual([row("i1"), row("i2")]);
    expect(added[0]).toBe(seen[0]!.items![0]);  // the event's row, not checked again
    expect(parse).toHaveBeenCalledTimes(1);  // the row no event brought is checked
  });

  it("drops invalid update progress silently", async () => {
    const { shell, backend } = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const seen: unknown[] = [];
    backend.onUpdateProgress((payload) => seen.push(payload));
    await flush();
    shell.emit("update-progress", { done: 5, total: null });
    shell.emit("update-progress", { done: "5", total: null });
    expect(seen).toEqual([{ done: 5, total: null }]);
    expect(warn).not.toHaveBeenCalled();
  });

  it("leaves no listener behind when unsubscribed before confirmation", async () => {
    const { shell, backend } = setup();
    shell.holdListeners(true);
    const seen: unknown[] = [];
    const off = backend.on("queue-state", (payload) => seen.push(payload));
    off();
    shell.confirmListeners();
    await flush();
    expect(shell.listenerCount("queue-state")).toBe(0);
    shell.emit("queue-state", queue);
    expect(seen).toEqual([]);
  });

  it("removes a confirmed listener", async () => {
    const { shell, backend } = setup();
    const off = backend.on("queue-state", () => undefined);
    await flush();
    expect(shell.listenerCount("queue-state")).toBe(1);
    off();
    expect(shell.listenerCount("queue-state")).toBe(0);
  });
});

describe("list replies", () => {
  it("drop a single bad record with a console line and keep the rest", () => {
    const good = { id: "i1", path: "/a.jpg", name: "a.jpg", dir: "/", ext: "jpg", kind: "image", format: "jpeg", size: 1, modifiedAt: 0, info: {}, supported: true };
    const far = { ...good, id: "i2", modifiedAt: 9_100_000_000_000_000 };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const list = validateItemsList({
      items: [good, far],
      plans: [{ id: "i2", action: "compress", engine: "image", targetFormat: "jpeg", targetExt: "jpg", notes: [] }],
      results: [],
      overrides: [],
    });
    expect(list.items.map((item) => item.id)).toEqual(["i1"]);
    expect(list.plans).toEqual([]);
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^\[backend\] itemsList: dropped items\[1\]: modifiedAt/));
    warn.mockRestore();
    expect(() => validateItemsList({ items: 3 })).toThrow(expect.objectContaining({ code: "invalid_response" }));
  });
});
