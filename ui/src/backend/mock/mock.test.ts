import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Item, Plan, QueueState, Result } from "../../ipc/records";
import { ItemsList, Plan as PlanRecord, QueueState as QueueRecord, Result as ResultRecord } from "../../ipc/records";
import { createMockBackend } from "./backend";
import { MockCore } from "./core";
import { hash } from "./hash";

const MB = 1_000_000;

function demo(options: Parameters<typeof createMockBackend>[0] = {}) {
  return createMockBackend({ fixture: "demo", ...options });
}

const byName = (core: MockCore, name: string): Item => core.items.find((item) => item.name === name)!;
const planOf = (core: MockCore, name: string): Plan => core.plans.get(byName(core, name).id)!;

describe("hash", () => {
  it.each([
    ["", 2166136261 / 2 ** 32],
    ["a", 0xe40c292c / 2 ** 32],
  ])("FNV-1a of %j", (text, expected) => {
    expect(hash(text)).toBeCloseTo(expected, 12);
  });
});

describe("planner", () => {
  const core = () => new MockCore();
  function add(c: MockCore, path: string, info: Item["info"], size = 2 * MB) {
    c.addFile({ path, size, info });
    return c.itemsAdd([path])[0]!;
  }

  it("plans the demo as its edge cases say", () => {
    const { core: c } = demo();
    expect(planOf(c, "old-clip.avi")).toMatchObject({ targetFormat: "mp4", notes: ["legacyToMp4"], action: "convert" });
    expect(planOf(c, "hero-quill.jpg")).toMatchObject({ action: "skip", skipReason: "alreadyCompressed" });
    expect(planOf(c, "Screenshot 2026-11-02.png")).toMatchObject({ targetFormat: "png", notes: ["alphaNoJpeg"] });
    expect(planOf(c, "backup.zip")).toMatchObject({ action: "skip", engine: "none", skipReason: "unsupported" });
    c.recipeSet({ quality: { mode: "lossless" } });
    expect(planOf(c, "lecture.rmvb")).toMatchObject({ action: "skip", skipReason: "needsReencode" });
    c.redo([byName(c, "hero-quill.jpg").id]);
    expect(c.plans.get(byName(c, "hero-quill.jpg").id)!.action).toBe("compress");
  });

  it("names outputs: own path in replace mode, free names beside", () => {
    const c = core();
    c.addFile({ path: "/x/a-quill.jpg", size: 10 });
    const a = add(c, "/x/a.jpg", {});
    expect(c.plans.get(a.id)!.outputPath).toBe("/x/a.jpg");
    c.recipeSet({ output: { mode: "beside" } });
    expect(c.plans.get(a.id)!.outputPath).toBe("/x/a-quill 2.jpg");
    const b = add(c, "/x/b.png", {});
    c.recipeSet({ output: { mode: "folder", folder: "/out" }, image: { format: "webp" } });
    expect(c.plans.get(b.id)!.outputPath).toBe("/out/b.webp");
    const plans = c.itemsList().plans;
    for (const plan of plans) expect(PlanRecord.safeParse(plan).success).toBe(true);
  });
});

describe("items and recipe", () => {
  it("adds a path once, whatever its case", () => {
    const c = new MockCore();
    expect(c.itemsAdd(["/x/a.JPG"])).toHaveLength(1);
    expect(c.itemsAdd(["/x/a.JPG", "/x/a.jpg"])).toHaveLength(0);
    expect(ItemsList.safeParse(c.itemsList()).success).toBe(true);
  });

  it("walks a folder with relative paths from its name and one root", () => {
    const c = new MockCore();
    const seen: unknown[] = [];
    c.on("scan-progress", (payload) => seen.push(payload));
    c.addFile({ path: "/m/Shots/b.png", size: 5 });
    c.addFile({ path: "/m/Shots/day/a.jpg", size: 5 });
    const added = c.itemsAdd(["/m/Shots", "/m/z.mp3"]);
    expect(added.map((item) => [item.relPath, item.rootId])).toEqual([["Shots/b.png", "r1"], ["Shots/day/a.jpg", "r1"], [undefined, undefined]]);
    expect(seen).toEqual([{ found: 3 }]);
  });

  it("lists a paced add a batch at a time, each sent with its plans, after the last one", async () => {
    const c = new MockCore();
    c.itemsAdd(["/x/old.jpg"]);
    const batches: string[][] = [];
    c.on("scan-progress", (payload) => {
      const sent = payload as { items?: Item[]; plans?: Array<{ id: string }> };
      batches.push(sent.items!.map((item) => item.id));
      expect(sent.plans!.map((plan) => plan.id)).toEqual(batches.at(-1));
      expect(c.itemsList().items.map((item) => item.id)).toEqual(["i1", ...batches.flat()]);
    });
    const added = await c.itemsAddPaced(["/x/a.jpg", "/x/b.jpg", "/x/c.jpg", "/x/old.jpg"], 2, async () => undefined);
    expect(added.map((item) => item.id)).toEqual(["i2", "i3", "i4"]);
    expect(batches).toEqual([["i2", "i3"], ["i4"]]);
  });

  it.each([
    [["/a.jpg", 3], "invalid_args", "paths must be strings"],
    [["a.jpg"], "invalid_args", "not an absolute path: a.jpg"],
  ])("refuses %j", (paths, code, message) => {
    expect(() => new MockCore().itemsAdd(paths)).toThrow(expect.objectContaining({ code, message }));
  });

  it.each([
    [{ quality: { value: 120 } }, "invalid_recipe", "quality.value must be between 0 and 100"],
    [{ image: { maxEdge: 0 } }, "invalid_recipe", "size limits must be positive"],
    [{ output: { mode: "folder" } }, "invalid_recipe", "output.folder is required for folder mode"],
    [{ output: { folder: "rel" } }, "invalid_recipe", "output.folder must be an absolute path"],
    [{ output: { suffix: "a/b" } }, "invalid_recipe", "output.suffix must be at most 64 characters without / or :"],
    [{ quality: { targetBytes: 0 } }, "invalid_recipe", "quality.targetBytes must be positive"],
    [{ video: { maxFps: -1 } }, "invalid_recipe", "video.maxFps must be positive"],
    [{ quality: { mode: "best" } }, "invalid_args", expect.stringMatching(/^recipe: quality\.mode: /)],
    [[1], "invalid_args", "a recipe patch must be an object"],
  ])("recipeSet %j", (patch, code, message) => {
    const c = new MockCore();
    expect(() => c.recipeSet(patch)).toThrow(expect.objectContaining({ code, message }));
    expect(c.recipe.quality.mode).toBe("smart");
  });

  it("overrides: unknown ids, non-objects, removal of empty ones", () => {
    const c = new MockCore();
    const [a] = c.itemsAdd(["/x/a.jpg"]);
    expect(() => c.overrideSet(["i9"], {})).toThrow(expect.objectContaining({ code: "not_found", message: 'no item "i9"' }));
    expect(() => c.overrideSet([a!.id], 3)).toThrow(expect.objectContaining({ message: "an override patch must be an object or null" }));
    expect(() => c.overrideSet([a!.id], { quality: { value: 101 } })).toThrow(expect.objectContaining({ code: "invalid_recipe" }));
    c.overrideSet([a!.id], { image: { format: "webp" } });
    expect(c.plans.get(a!.id)!.targetFormat).toBe("webp");
    c.overrideSet([a!.id], { image: null });
    expect(c.itemsList().overrides).toEqual([]);
  });
});

describe("queue", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  function record(c: MockCore) {
    const log: string[] = [];
    const results: Result[] = [];
    const states: QueueState[] = [];
    c.on("job-progress", (p) => {
      const { id, phase } = p as { id: string; phase: string };
      if (phase === "analyze" && (p as { fraction: number }).fraction === 0) log.push(`begin ${id}`);
    });
    c.on("job-done", (r) => {
      results.push(ResultRecord.parse(r));
      log.push(`end ${(r as Result).id}`);
    });
    c.on("queue-state", (s) => states.push(QueueRecord.parse(s)));
    return { log, results, states };
  }

  it("runs images one at a time at light limit 1, with a video beside them", () => {
    const c = new MockCore({ lightLimit: 1 });
    c.addFile({ path: "/q/a.jpg", size: MB, behaviour: { durationMs: 500, ratio: 0.5 } });
    c.addFile({ path: "/q/b.jpg", size: MB, behaviour: { durationMs: 500, ratio: 0.5 } });
    c.addFile({ path: "/q/v.mp4", size: MB, behaviour: { durationMs: 800, ratio: 0.5 } });
    c.itemsAdd(["/q/a.jpg", "/q/b.jpg", "/q/v.mp4"]);
    const { log, states } = record(c);
    const first = c.start();
    expect(first).toMatchObject({ running: 2, queued: 1, total: 3 });
    expect(log).toEqual(["begin i1", "begin i3"]);
    vi.advanceTimersByTime(500);
    expect(log).toEqual(["begin i1", "begin i3", "end i1", "begin i2"]);
    vi.advanceTimersByTime(300);
    expect(log.slice(4)).toEqual(["end i3"]);
    vi.advanceTimersByTime(300);
    expect(log.slice(5)).toEqual(["end i2"]);
    expect(states.at(-1)).toMatchObject({ running: 0, queued: 0, done: 3, fraction: 1, bytesBefore: 3 * MB, bytesAfter: 1.5 * MB });
    expect(states.at(-1)!.etaMs).toBeUndefined();
    expect(c.backups.size).toBe(3);
  });

  it("plays the demo's failures, minimal files, skips and refusals", () => {
    const backend = demo({ speed: 0.01 });
    const c = backend.core;
    const { results } = record(c);
    c.start();
    vi.advanceTimersByTime(5000);
    const resultOf = (name: string) => c.results.get(byName(c, name).id)!;
    expect(resultOf("broken.mp4")).toMatchObject({
      state: "failed", reason: "engine_failed", message: "ffmpeg exited with status 1: Invalid data found when processing input",
    });
    expect(resultOf("song.mp3")).toMatchObject({ state: "done", kept: "original", reason: "alreadyMinimal" });
    expect(resultOf("hero-quill.jpg")).toMatchObject({ state: "skipped", reason: "alreadyCompressed" });
    expect(resultOf("IMG_2041.HEIC")).toMatchObject({ state: "skipped", reason: "hdrGainMap" });
    expect(resultOf("backup.zip")).toMatchObject({ state: "skipped", reason: "unsupported" });
    expect(resultOf("interview.wav")).toMatchObject({ state: "done", kept: "original", reason: "alreadyMinimal" });
    expect(resultOf("portrait.jpg")).toMatchObject({ state: "done", kept: "output", score: { metric: "ssimulacra2" } });
    expect(results).toHaveLength(c.items.length);
    expect(c.queueState()).toMatchObject({ total: 19, running: 0, queued: 0, fraction: 1 });
  });

  it("stops queued and running jobs, and refuses to clear backups meanwhile", () => {
    const c = new MockCore({ lightLimit: 1 });
    c.itemsAdd(["/s/a.jpg", "/s/b.jpg"]);
    const { results } = record(c);
    c.start();
    expect(() => c.backupsClear()).toThrow(expect.objectContaining({ code: "not_allowed" }));
    expect(c.stop()).toMatchObject({ cancelled: 1, running: 1 });
    vi.advanceTimersByTime(100);
    expect(results.map((r) => [r.id, r.state])).toEqual([["i2", "cancelled"], ["i1", "cancelled"]]);
    expect(c.queueState()).toMatchObject({ running: 0, cancelled: 2, fraction: 1 });
    const earlier = c.queueState().seq ?? 0;
    expect(c.queueState().seq).toBeGreaterThan(earlier);
    expect(c.backupsClear()).toEqual({ removed: 0 });
  });

  it("reports progress phases and an ETA from 5 %", () => {
    const c = new MockCore();
    c.addFile({ path: "/p/a.jpg", size: MB, behaviour: { durationMs: 1000 } });
    c.itemsAdd(["/p/a.jpg"]);
    const seen: Array<{ phase: string; fraction: number; etaMs?: number }> = [];
    c.on("job-progress", (p) => seen.push(p as never));
    c.start();
    vi.advanceTimersByTime(500);
    expect(seen.map((p) => p.phase)).toEqual(["analyze", "search", "search", "search", "search", "encode"]);
    expect(seen[5]).toEqual({ id: "i1", phase: "encode", fraction: 0.5, etaMs: 500 });
  });

  it("restores originals: rebuilt items, repeated and missing backups", () => {
    const backend = createMockBackend({ backups: "earlier" });
    const c = backend.core;
    const diagram = byName(c, "diagram.webp");
    const beach = byName(c, "beach.jpg");
    expect(c.results.get(diagram.id)).toMatchObject({ state: "done", kept: "output", score: { value: 88.4 } });
    const [restored] = c.restore([diagram.id]);
    expect(restored).toMatchObject({ state: "skipped", reason: "restored", originalSize: 1.9 * MB });
    expect(c.items.find((item) => item.id === diagram.id)).toMatchObject({ name: "diagram.png", format: "png" });
    expect(c.restore([diagram.id])[0]).toMatchObject({ state: "failed", reason: "no_backup" });
    c.results.set(diagram.id, { ...c.results.get(diagram.id)!, backupId: Array.from(c.backups.keys())[1]! });
    expect(c.restore([diagram.id])[0]).toMatchObject({ reason: "already_restored" });
    c.backupsClear();
    expect(c.restore([beach.id])[0]).toMatchObject({ state: "failed", reason: "backup_missing" });
  });

  it("light limit: null for the default, else 1 to 64", () => {
    const c = new MockCore({ lightLimit: 3 });
    expect(c.lightLimitSet(8)).toEqual({ limit: 8 });
    expect(c.lightLimitSet(null)).toEqual({ limit: 3 });
    expect(() => c.lightLimitSet(65)).toThrow(expect.objectContaining({ message: "light limit 65 is outside 1–64" }));
  });
});

describe("backend", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it("rejects the older of two quick previews", async () => {
    const backend = demo();
    const id = byName(backend.core, "portrait.jpg").id;
    const first = backend.previewEncode(id, {});
    const second = backend.previewEncode(id, { quality: { mode: "smaller" } });
    const firstSettled = expect(first).rejects.toMatchObject({ code: "cancelled", message: "a newer preview replaced this one" });
    await vi.advanceTimersByTimeAsync(2000);
    await firstSettled;
    const answer = await second;
    expect(answer.key).toMatch(/^p2x[0-9a-f]+$/);
    expect(answer.format).toBe("jpeg");
    await expect(backend.previewEncode(byName(backend.core, "song.mp3").id, {})).rejects.toMatchObject({ code: "unsupported" });
  });

  it("hands events out as copies and answers on a later turn", async () => {
    const backend = createMockBackend();
    const states: QueueState[] = [];
    backend.on("queue-state", (state) => {
      states.push(state);
      state.total = 99;
    });
    const added = await backend.simulateDrop(9);
    expect(added.map((item) => item.name)).toEqual([
      "photo-1.jpg", "screenshot-2.png", "clip-3.mov", "voice-4.m4a", "scan-5.pdf", "IMG-6.HEIC", "recording-7.wav", "slides-8.pptx", "archive-9.zip",
    ]);
    await backend.start();
    expect(states[0]!.total).toBe(99);
    expect(backend.core.queueState().total).toBe(9);
    await expect(backend.itemsRemove(["nope"])).resolves.toBeUndefined();
    await expect(backend.plans(["nope"])).rejects.toMatchObject({ code: "not_found", message: 'no item "nope"' });
  });

  it.each([
    ["off", "not_implemented"],
    ["checkFail", "io"],
  ] as const)("updater %s refuses checks with %s", async (mode, code) => {
    const backend = createMockBackend({ updater: mode });
    const check = expect(backend.updateCheck()).rejects.toMatchObject({ code });
    await vi.advanceTimersByTimeAsync(1000);
    await check;
  });

  it("downloadFail fails after 40 % of the download", async () => {
    const backend = createMockBackend({ updater: "downloadFail" });
    const seen: number[] = [];
    backend.onUpdateProgress((p) => seen.push(p.done / p.total!));
    const check = backend.updateCheck();
    await vi.advanceTimersByTimeAsync(700);
    expect(await check).toEqual({ available: true, version: "0.6.1" });
    const install = expect(backend.updateInstall()).rejects.toMatchObject({ code: "io" });
    await vi.advanceTimersByTimeAsync(3000);
    await install;
    expect(seen).toEqual([0.1, 0.2, 0.3, 0.4]);
  });

  it.each([
    ["off", { configured: false, due: false }],
    ["on", { configured: true, due: false }],
    ["due", { configured: true, due: true }],
  ] as const)("support %s", async (mode, status) => {
    const backend = createMockBackend({ support: mode });
    expect(await backend.supportStatus()).toEqual(status);
  });
});
