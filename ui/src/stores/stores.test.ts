import { describe, expect, it, vi } from "vitest";
import { BackendError } from "../backend/types";
import { createFakeBackend, listReply, makeItem, makeQueue, makeResult, recipe } from "../testing/fakeBackend";
import type { Plan } from "../ipc/records";
import { mergePatch } from "../ipc/mergePatch";
import { EVENT_ROWS_LANDING, LANDING_BATCH, ROWS_WAIT_MS, createListStore, idsOf, isBusy, itemStatus, startableIds, waitUntilIdle } from "./list";
import { createSelectionStore } from "./selection";
import { createToastStore } from "./toast";
import { createViewStore } from "./view";
import { createEnginesStore } from "./engines";

async function readyList(items = [makeItem("i1"), makeItem("i2")]) {
  const backend = createFakeBackend();
  backend.recipeGet.mockResolvedValue(recipe());
  backend.queueState.mockResolvedValue(makeQueue());
  backend.itemsList.mockResolvedValue(listReply(items));
  const list = createListStore(backend);
  await list.init();
  return { backend, list };
}

describe("list store", () => {
  it("follows a run through its events", async () => {
    const { backend, list } = await readyList();
    backend.start.mockResolvedValue(makeQueue({ queued: 2, total: 2 }));
    await list.start();
    expect(backend.start).toHaveBeenCalledWith(undefined);
    const status = () => ["i1", "i2"].map((id) => itemStatus(list.get(), id));
    expect(status()).toEqual(["queued", "queued"]);

    backend.emit("job-progress", { id: "i1", phase: "encode", fraction: 0.5 });
    backend.emit("queue-state", makeQueue({ running: 1, queued: 1, total: 2 }));
    expect(status()).toEqual(["running", "queued"]);
    expect(list.get().queue.running).toBe(1);

    backend.emit("job-done", makeResult("i1"));
    backend.emit("job-progress", { id: "i2", phase: "analyze", fraction: 0 });
    backend.emit("job-done", makeResult("i2", { state: "failed", kept: "original", reason: "engine_failed" }));
    backend.emit("queue-state", makeQueue({ total: 2, done: 1, failed: 1, fraction: 1 }));
    expect(status()).toEqual(["done", "failed"]);
    expect(isBusy(list.get())).toBe(false);
    expect(startableIds(list.get())).toEqual(["i2"]);
    expect(list.get().progress).toEqual({});
  });

  it("starts a run only once the recipe and override changes sent before it have answered", async () => {
    const { backend, list } = await readyList();
    const order: string[] = [];
    let answerRecipe!: () => void;
    backend.recipeSet.mockImplementation(() => new Promise((resolve) => {
      answerRecipe = () => {
        order.push("recipe");
        resolve({ recipe: recipe(), plans: [] });
      };
    }));
    backend.overrideSet.mockImplementation(async () => {
      order.push("override");
      return [];
    });
    backend.start.mockImplementation(async () => {
      order.push("start");
      return makeQueue({ queued: 2 });
    });
    const changed = list.setRecipe({ quality: { value: 90 } });
    const overridden = list.setOverride(["i1"], { image: { format: "webp" } });
    const started = list.start();
    expect(itemStatus(list.get(), "i1")).toBe("queued");  // marked at once
    await Promise.resolve();
    expect(backend.start).not.toHaveBeenCalled();
    answerRecipe();
    await Promise.all([changed, overridden, started]);
    expect(order).toEqual(["override", "recipe", "start"]);
  });

  it("drops events about items that are no longer listed", async () => {
    const { backend, list } = await readyList();
    backend.emit("job-progress", { id: "i1", phase: "encode", fraction: 0.2 });
    backend.itemsRemove.mockResolvedValue(undefined);
    backend.itemsList.mockResolvedValue(listReply([makeItem("i2")]));
    await list.remove(["i1"]);
    expect(list.get().pending).toEqual({});

    backend.emit("job-progress", { id: "i1", phase: "write", fraction: 0.9 });
    backend.emit("job-progress", { id: "i9", phase: "write", fraction: 0.9 });
    expect(list.get().progress).toEqual({});
    backend.emit("job-done", makeResult("i1"));
    expect(list.get().results).toEqual({});
  });

  it("marks only startable ids, and unmarks them when the start fails", async () => {
    const { backend, list } = await readyList([makeItem("i1"), makeItem("i2"), makeItem("i3")]);
    backend.emit("job-done", makeResult("i1"));
    backend.emit("job-done", makeResult("i2", { state: "cancelled" }));
    backend.start.mockRejectedValueOnce(new BackendError("not_allowed", "busy"));
    await list.start(["i1", "i2"]);
    expect(backend.start).toHaveBeenLastCalledWith(["i1", "i2"]);
    expect(list.get().pending).toEqual({});
    expect(list.get().error?.code).toBe("not_allowed");
    // The cancelled result was dropped when marking; the done one stays.
    expect(Object.keys(list.get().results)).toEqual(["i1"]);

    backend.start.mockResolvedValue(makeQueue());
    await list.start(["i1"]);
    expect(backend.start).toHaveBeenLastCalledWith(["i1"]);
    expect(list.get().pending).toEqual({});
  });

  it("redoes a pending item without dropping its result", async () => {
    const { backend, list } = await readyList();
    backend.emit("job-done", makeResult("i1"));
    backend.emit("job-progress", { id: "i1", phase: "search", fraction: 0.1 });
    backend.emit("job-done", makeResult("i2"));
    backend.redo.mockResolvedValue(makeQueue({ queued: 1 }));
    await list.redo(["i1", "i2"]);
    expect(backend.redo).toHaveBeenCalledWith(["i1", "i2"]);
    expect(Object.keys(list.get().results)).toEqual(["i1"]);
    expect(list.get().pending).toEqual({ i1: true, i2: true });
  });

  it("keeps results across refresh, and queue and recipe across clear", async () => {
    const { backend, list } = await readyList();
    backend.emit("job-done", makeResult("i1"));
    backend.emit("queue-state", makeQueue({ done: 1, total: 1 }));
    await list.refresh();
    expect(list.get().results.i1?.state).toBe("done");
    backend.itemsClear.mockResolvedValue(undefined);
    await list.clear();
    expect(list.get().items).toEqual([]);
    expect(list.get().results).toEqual({});
    expect(list.get().queue.done).toBe(1);
    expect(list.get().recipe).toEqual(recipe());
  });

  it("stores only the successful results of a restore", async () => {
    const { backend, list } = await readyList();
    backend.emit("job-done", makeResult("i2"));
    backend.restore.mockResolvedValue([
      makeResult("i1", { state: "skipped", kept: "original", reason: "restored" }),
      makeResult("i2", { state: "failed", kept: "original", reason: "restore_conflict" }),
    ]);
    const results = await list.restore(["i1", "i2"]);
    expect(results).toHaveLength(2);
    expect(list.get().results.i1?.reason).toBe("restored");
    expect(list.get().results.i2?.state).toBe("done");
  });

  it("becomes ready with the error kept when the first calls fail", async () => {
    const backend = createFakeBackend();
    backend.queueState.mockResolvedValue(makeQueue());
    const list = createListStore(backend);
    await list.init();
    expect(list.get().ready).toBe(true);
    expect(list.get().error?.code).toBe("not_implemented");
    expect(backend.itemsList).not.toHaveBeenCalled();
    expect(backend.listeners("job-done")).toBe(1);
    await list.init();
    expect(backend.listeners("job-done")).toBe(1);
    list.dispose();
    expect(backend.listeners("job-done")).toBe(0);
  });

  it("turns thrown values that are not BackendErrors into internal ones", async () => {
    const { backend, list } = await readyList();
    backend.stop.mockRejectedValue("boom");
    await list.stop();
    expect(list.get().error).toMatchObject({ code: "internal", message: "boom" });
  });

  it("keeps the newest queue snapshot whatever order the replies and events arrive in", async () => {
    const { backend, list } = await readyList();
    backend.start.mockResolvedValue(makeQueue({ running: 1, queued: 1, total: 2, seq: 2 }));
    await list.start();

    // Stop: the reply was taken before the running job ended, the events after it.
    let answerStop!: () => void;
    backend.stop.mockImplementation(() => new Promise((resolve) => {
      answerStop = () => resolve(makeQueue({ running: 1, total: 2, cancelled: 1, seq: 5 }));
    }));
    const stopped = list.stop();
    backend.emit("job-done", makeResult("i2", { state: "cancelled", kept: "original" }));
    backend.emit("job-done", makeResult("i1", { state: "cancelled", kept: "original" }));
    backend.emit("queue-state", makeQueue({ total: 2, cancelled: 2, fraction: 1, seq: 7 }));
    answerStop();
    await stopped;
    expect(isBusy(list.get())).toBe(false);
    expect(list.get().queue).toMatchObject({ running: 0, cancelled: 2, seq: 7 });

    // A start whose reply comes after the run's end.
    backend.start.mockImplementation(async () => {
      backend.emit("job-done", makeResult("i1"));
      backend.emit("job-done", makeResult("i2"));
      backend.emit("queue-state", makeQueue({ total: 2, done: 2, fraction: 1, seq: 12 }));
      return makeQueue({ running: 2, total: 2, seq: 9 });
    });
    await list.start();
    expect(isBusy(list.get())).toBe(false);
    expect(list.get().queue.done).toBe(2);

    // An event older than the reply already applied changes nothing; a newer one does.
    backend.redo.mockResolvedValue(makeQueue({ running: 1, total: 1, seq: 20 }));
    await list.redo(["i1"]);
    backend.emit("queue-state", makeQueue({ total: 2, done: 2, seq: 19 }));
    expect(list.get().queue.running).toBe(1);
    backend.emit("queue-state", makeQueue({ total: 1, done: 1, seq: 21 }));
    expect(list.get().queue.running).toBe(0);
  });

  it("lands a frame's run events in one store change, before any read of the state", async () => {
    const { backend, list } = await readyList();
    backend.start.mockResolvedValue(makeQueue({ queued: 2, total: 2, seq: 1 }));
    await list.start();
    const frames: Array<() => void> = [];
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
    try {
      let changes = 0;
      list.store.subscribe(() => (changes += 1));
      backend.emit("job-progress", { id: "i1", phase: "encode", fraction: 0.5 });
      backend.emit("job-done", makeResult("i1"));
      backend.emit("job-progress", { id: "i2", phase: "encode", fraction: 0.1 });
      backend.emit("queue-state", makeQueue({ running: 1, total: 2, done: 1, seq: 3 }));
      backend.emit("queue-state", makeQueue({ running: 1, queued: 1, total: 2, seq: 2 }));  // older
      expect(changes).toBe(0);
      expect(frames).toHaveLength(1);
      frames.shift()!();
      expect(changes).toBe(1);
      const state = list.store.getState();
      expect(["i1", "i2"].map((id) => itemStatus(state, id))).toEqual(["done", "running"]);
      expect(state.queue.seq).toBe(3);

      // A read lands what waits: a redo right after a job-done is not undone by it.
      backend.emit("job-done", makeResult("i2"));
      backend.redo.mockResolvedValue(makeQueue({ queued: 1, total: 1, seq: 4 }));
      await list.redo(["i2"]);
      frames.splice(0).forEach((frame) => frame());
      expect(itemStatus(list.get(), "i2")).toBe("queued");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("lands a big add a batch a frame, one store update each, keeping the events of rows still to land", async () => {
    const { backend, list } = await readyList([makeItem("old")]);
    const fresh = Array.from({ length: 2 * LANDING_BATCH + 10 }, (_, n) => makeItem(`n${n}`));
    const all = [...fresh, makeItem("old")];  // new rows go above the listed ones
    backend.itemsAdd.mockResolvedValue(fresh);
    backend.itemsList.mockResolvedValue(listReply(all));
    const seen: number[] = [];
    list.store.subscribe((state, previous) => {
      if (state.items !== previous.items) seen.push(state.items.length);
    });
    await list.add(["/p"]);
    expect(list.get().items.map((item) => item.id)).toEqual([...all.slice(0, LANDING_BATCH).map((item) => item.id), "old"]);
    const last = fresh.at(-1)!.id;
    backend.emit("job-done", makeResult(last));  // listed only once the last batch lands
    await vi.waitFor(() => expect(list.get().items).toHaveLength(all.length));
    expect(list.get().items.map((item) => item.id)).toEqual(all.map((item) => item.id));
    expect(seen).toEqual([LANDING_BATCH + 1, 2 * LANDING_BATCH + 1, all.length]);
    expect(list.get().results[last]?.state).toBe("done");
  });

  it("lists the rows an add sends while it probes, each batch after the last, above the finished rows", async () => {
    const { backend, list } = await readyList([makeItem("a"), makeItem("done")]);
    backend.emit("job-done", makeResult("done"));
    const fresh = Array.from({ length: LANDING_BATCH + 5 }, (_, n) => makeItem(`n${n}`));
    const plan = (id: string): Plan => ({ id, action: "compress", engine: "image", targetFormat: "jpeg", targetExt: "jpg", notes: [] });
    let answer: (items: typeof fresh) => void = () => undefined;
    backend.itemsAdd.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const adding = list.add(["/p"]);
    backend.emit("scan-progress", { found: fresh.length, probed: 3, items: fresh.slice(0, 3), plans: fresh.slice(0, 3).map((item) => plan(item.id)), results: [] });
    const ids = () => list.get().items.map((item) => item.id);
    await vi.waitFor(() => expect(ids()).toEqual(["a", "n0", "n1", "n2", "done"]));
    expect(list.get().plans.n0?.targetFormat).toBe("jpeg");  // with its row
    // The ids of a landed list come from the list before it: the same as the list's own.
    expect(idsOf(list.get().items)).toEqual(new Set(ids()));
    const rest = fresh.slice(3);
    const updates: number[] = [];
    const factUpdates: number[] = [];
    list.store.subscribe((state, previous) => {
      if (state.items !== previous.items) updates.push(state.items.length);
      if (state.plans !== previous.plans || state.results !== previous.results || state.scanning !== previous.scanning) {
        factUpdates.push(state.items.length);
      }
    });
    backend.emit("scan-progress", { found: fresh.length, probed: fresh.length, items: rest.slice(0, 100), plans: rest.map((item) => plan(item.id)), results: [makeResult(rest[0]!.id)] });
    backend.emit("scan-progress", { found: fresh.length, probed: fresh.length, items: rest.slice(100), plans: [] });
    backend.emit("job-progress", { id: fresh.at(-1)!.id, phase: "analyze", fraction: 0 });  // still to land: kept
    await vi.waitFor(() => expect(list.get().items).toHaveLength(2 + fresh.length));
    expect(updates).toEqual([2 + fresh.length]);  // the events of one frame land together
    expect(factUpdates).toEqual([2 + fresh.length]);  // with their plans, results and count
    const all = [makeItem("a"), ...fresh, makeItem("done")];
    expect(ids()).toEqual(all.map((item) => item.id));
    expect(idsOf(list.get().items)).toEqual(new Set(ids()));
    expect(list.get().pending[fresh.at(-1)!.id]).toBe(true);
    expect(list.get().results[rest[0]!.id]?.state).toBe("done");
    const landed = list.get().items;
    backend.itemsList.mockResolvedValue({ ...listReply(all, [makeResult("done"), makeResult(rest[0]!.id)]), plans: fresh.map((item) => plan(item.id)) });
    answer(fresh);
    await adding;
    expect(list.get().items).toBe(landed);
    expect(backend.itemsList).toHaveBeenCalledTimes(1);  // at init: the rows came with their plans
  });

  it.each([
    { lost: false, asks: 1 },
    { lost: true, asks: 2 },
  ])("takes the set of an add's rows from its reply when an event was lost: $lost", async ({ lost, asks }) => {
    const { backend, list } = await readyList([makeItem("a")]);
    const fresh = [makeItem("n0"), makeItem("n1"), makeItem("n2")];
    let answer: (items: typeof fresh) => void = () => undefined;
    backend.itemsAdd.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const adding = list.add(["/p"]);
    const sent = lost ? fresh.slice(0, 2) : fresh;
    backend.emit("scan-progress", { found: fresh.length, probed: fresh.length, items: sent, plans: [], results: [] });
    const ids = () => list.get().items.map((item) => item.id);
    await vi.waitFor(() => expect(ids()).toEqual(["a", ...sent.map((item) => item.id)]));
    backend.itemsList.mockResolvedValue(listReply([makeItem("a"), ...fresh]));
    answer(fresh);
    await adding;
    await vi.waitFor(() => expect(ids()).toEqual(["a", "n0", "n1", "n2"]));
    expect(backend.itemsList).toHaveBeenCalledTimes(asks);  // the list is asked for only when a row is missing
  });

  it("lands an add's rows together until enough wait or they have waited long enough, a frame at least", async () => {
    const { backend, list } = await readyList([]);
    const frames: Array<() => void> = [];
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
    let clock = 1000;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    const frame = async (ms: number) => {
      clock += ms;
      frames.splice(0).forEach((callback) => callback());
      await settle();
    };
    try {
      backend.itemsAdd.mockReturnValue(new Promise(() => undefined));
      void list.add(["/p"]);
      const fresh = Array.from({ length: 2 * EVENT_ROWS_LANDING + 200 }, (_, n) => makeItem(`n${n}`));
      const send = (from: number, to: number) =>
        backend.emit("scan-progress", { found: fresh.length, probed: to, items: fresh.slice(from, to), plans: [], results: [] });
      const updates: number[] = [];
      list.store.subscribe((state, previous) => {
        if (state.items !== previous.items) updates.push(state.items.length);
      });
      send(0, 100);
      await settle();
      for (let i = 0; i < 5; i += 1) await frame(16);
      send(100, 200);
      await frame(ROWS_WAIT_MS - 5 * 16 - 10);
      expect(updates).toEqual([]);  // few rows, not long enough, frames or not: they wait for more
      await frame(10);
      expect(updates).toEqual([200]);
      // Enough rows land at the next frame.
      send(200, 200 + EVENT_ROWS_LANDING);
      await settle();
      await frame(1);
      expect(updates).toEqual([200, 200 + EVENT_ROWS_LANDING]);
      // However long the frame took, a row waits for one.
      send(200 + EVENT_ROWS_LANDING, fresh.length);
      clock += 10 * ROWS_WAIT_MS;
      await settle();
      expect(updates).toHaveLength(2);
      await frame(1);
      expect(updates).toEqual([200, 200 + EVENT_ROWS_LANDING, fresh.length]);
    } finally {
      now.mockRestore();
      vi.unstubAllGlobals();
    }
  });

  it("keeps the objects of unchanged rows, plans and results across refreshes and recipe changes", async () => {
    const { backend, list } = await readyList();
    backend.emit("job-done", makeResult("i1"));
    const plans: Plan[] = [{ id: "i1", action: "compress", engine: "image", targetFormat: "jpeg", targetExt: "jpg", notes: [] }];
    backend.itemsList.mockResolvedValue({ ...listReply([makeItem("i1"), makeItem("i2")], [makeResult("i1")]), plans: structuredClone(plans) });
    await list.refresh();
    const before = list.get();
    backend.itemsList.mockResolvedValue({
      ...listReply([makeItem("i1"), makeItem("i2", { size: 7 })], [makeResult("i1")]),
      plans: structuredClone(plans),
    });
    await list.refresh();
    const after = list.get();
    expect(after.items[0]).toBe(before.items[0]);
    expect(after.items[1]).not.toBe(before.items[1]);
    expect(after.items[1]?.size).toBe(7);
    expect(after.plans).toBe(before.plans);
    expect(after.results).toBe(before.results);
    backend.recipeSet.mockResolvedValue({ recipe: recipe(), plans: structuredClone(plans) });
    await list.setRecipe({});
    expect(list.get().plans).toBe(before.plans);
  });

  it("shows an override as the core keeps it at once, then takes every row's plans once per burst", async () => {
    const { backend, list } = await readyList();
    const plan: Plan = { id: "i1", action: "convert", engine: "image", targetFormat: "webp", targetExt: "webp", notes: [] };
    const other: Plan = { id: "i2", action: "convert", engine: "image", targetFormat: "webp", targetExt: "webp", notes: ["alphaFlattened"] };
    backend.overrideSet.mockResolvedValue([plan]);
    const answers: Array<() => void> = [];
    backend.plans.mockImplementation(() => new Promise((resolve) => answers.push(() => resolve([plan, other, { ...other, id: "gone" }]))));
    const listCalls = backend.itemsList.mock.calls.length;
    await list.setOverride(["i1", "i2"], { image: { format: "webp" } });
    expect(list.get().overrides).toEqual({ i1: { image: { format: "webp" } }, i2: { image: { format: "webp" } } });
    expect(list.get().plans.i1).toEqual(plan);
    await list.setOverride(["i2"], null);
    await list.setOverride(["i2"], null);
    expect(Object.keys(list.get().overrides)).toEqual(["i1"]);
    // One ask on its way, the two later overrides make one more after it, and the list is not read again.
    expect(answers).toHaveLength(1);
    answers[0]!();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]!();
    await vi.waitFor(() => expect(list.get().plans.i2).toEqual(other));
    expect(list.get().plans.gone).toBeUndefined();
    expect(backend.plans).toHaveBeenCalledTimes(2);
    expect(backend.itemsList.mock.calls.length).toBe(listCalls);

    // Shown before the reply; a refusal puts back what was there.
    let refuse!: () => void;
    backend.overrideSet.mockImplementation(() => new Promise((_, reject) => (refuse = () => reject(new BackendError("invalid_recipe", "no")))));
    const refused = list.setOverride(["i1"], { image: { format: "png" } });
    expect(list.get().overrides.i1).toEqual({ image: { format: "png" } });
    refuse();
    await refused;
    expect(list.get().overrides.i1).toEqual({ image: { format: "webp" } });
    const recipeBefore = list.get().recipe;
    backend.recipeSet.mockRejectedValue(new BackendError("invalid_recipe", "no"));
    const recipeRefused = list.setRecipe({ quality: { mode: "smaller" } });
    expect(list.get().recipe?.quality.mode).toBe("smaller");
    await recipeRefused;
    expect(list.get().recipe).toBe(recipeBefore);
    expect(list.get().error?.code).toBe("invalid_recipe");
  });

  it("keeps showing a recipe change still on its way when the reply to an earlier one lands", async () => {
    const { backend, list } = await readyList();
    const replies: Array<() => void> = [];
    backend.recipeSet.mockImplementation((patch) => new Promise((resolve) => {
      const answered = mergePatch(replies.length === 0 ? recipe() : list.get().recipe!, patch) as ReturnType<typeof recipe>;
      replies.push(() => resolve({ recipe: structuredClone(answered), plans: [] }));
    }));
    const first = list.setRecipe({ quality: { mode: "smaller" } });
    const second = list.setRecipe({ quality: { mode: "lossless" } });
    expect(list.get().recipe?.quality.mode).toBe("lossless");
    replies[0]!();
    expect((await first)?.quality.mode).toBe("smaller");  // the core's, for the settings
    expect(list.get().recipe?.quality.mode).toBe("lossless");
    replies[1]!();
    expect((await second)?.quality.mode).toBe("lossless");
    expect(list.get().recipe?.quality.mode).toBe("lossless");
  });

  it("waits until the list is idle", async () => {
    const { backend, list } = await readyList();
    backend.start.mockResolvedValue(makeQueue({ queued: 1 }));
    await list.start(["i1"]);
    let idle = false;
    void waitUntilIdle(list).then(() => (idle = true));
    await Promise.resolve();
    expect(idle).toBe(false);
    backend.emit("job-done", makeResult("i1"));
    backend.emit("queue-state", makeQueue({ done: 1, total: 1 }));
    await Promise.resolve();
    expect(idle).toBe(true);
  });
});

describe("selection store", () => {
  const shown = ["a", "b", "c", "d"];

  it.each([
    [1, "a"],
    [-1, "d"],
  ])("moving %s with nothing active selects %s", (delta, expected) => {
    const selection = createSelectionStore();
    selection.move(delta, shown);
    expect([...selection.get().selected]).toEqual([expected]);
    expect(selection.get().active).toBe(expected);
  });

  it("extends a range with shift from the anchor", () => {
    const selection = createSelectionStore();
    selection.click("b", shown);
    selection.click("d", shown, { shift: true });
    expect(selection.selectedInOrder(shown)).toEqual(["b", "c", "d"]);
    selection.move(-1, shown, true);
    expect(selection.selectedInOrder(shown)).toEqual(["b", "c"]);
    expect(selection.get().anchor).toBe("b");
    selection.click("a", shown, { toggle: true });
    expect(selection.selectedInOrder(shown)).toEqual(["a", "b", "c"]);
  });

  it("selects just the clicked item when the anchor is filtered out", () => {
    const selection = createSelectionStore();
    selection.click("a", shown);
    selection.click("c", ["b", "c", "d"], { shift: true });
    expect([...selection.get().selected]).toEqual(["c"]);
    expect(selection.get().anchor).toBe("c");
  });

  it("prunes to the displayed ids and keeps the same value when nothing changes", () => {
    const selection = createSelectionStore();
    selection.selectAll(shown);
    const before = selection.get();
    selection.prune(shown);
    expect(selection.get()).toBe(before);
    selection.prune(["c", "d"]);
    expect(selection.get()).toMatchObject({ anchor: null, active: null });
    expect([...selection.get().selected]).toEqual(["c", "d"]);
  });
});

describe("view, toast and engines stores", () => {
  it("moves between pages by the rules", () => {
    const view = createViewStore();
    view.openCompare("i1");
    expect(view.get()).toMatchObject({ view: "compare", compareId: "i1" });
    view.openSettings();
    view.openCompare("i2");
    expect(view.get()).toMatchObject({ view: "settings", compareId: null });
    view.closeCompare();
    expect(view.get().view).toBe("settings");
    view.toggleSettings();
    expect(view.get().view).toBe("compress");
  });

  it("replaces a toast and ignores dismissing the older one", () => {
    const toast = createToastStore();
    const first = toast.show({ message: "one" });
    const second = toast.show({ message: "two" });
    toast.dismiss(first);
    expect(toast.get().current).toEqual({ message: "two", id: second });
    toast.dismiss(second);
    expect(toast.get().current).toBeNull();
  });

  it("fetches the engines once and answers an empty list on failure", async () => {
    const backend = createFakeBackend();
    const engines = createEnginesStore(backend);
    expect(await engines.fetch()).toEqual([]);
    await engines.fetch();
    expect(backend.enginesInfo).toHaveBeenCalledTimes(1);
    backend.enginesInfo.mockResolvedValue([{ name: "ffmpeg", ok: true, path: null, version: "5.1", encoders: [], filters: [], error: null }]);
    expect(await engines.fetch(true)).toHaveLength(1);
    expect(engines.get().list).toHaveLength(1);
  });
});
