import { describe, expect, it } from "vitest";
import { createStore } from "zustand/vanilla";
import { notifyTexts } from "../stores/settingsSync";
import { defaultRecipe } from "../ipc/tables";
import { initialListState, type ListState, type ListStore } from "../stores/list";
import { makeItem, makeQueue, makeResult } from "../testing/fakeBackend";
import { estimatedSaving, figuresStore, finishedTotals, followRunFigures, runFigures, runSummary, summaryPhase } from "./figures";
import { isBusy, startableIds } from "../stores/list";
import { figureText, figureValue, headerLabel, type ShownFigure } from "./Header";
import type { Phase } from "./figures";
import { ruleValue } from "./ProgressRule";

const MB = 1_000_000;

describe("run summary", () => {
  const texts = notifyTexts("en");
  it.each([
    ["3 files saving 2.4 of 5.0 MB", { done: 3, bytesBefore: 5 * MB, bytesAfter: 2.6 * MB }, "3 files · saved 2.4 MB (48%)"],
    ["one failed of three", { done: 2, failed: 1, bytesBefore: 5 * MB, bytesAfter: 2.6 * MB }, "3 files · 1 failed"],
    ["only skipped", { skipped: 2 }, "2 files · saved 0 B (0%)"],
    ["one file", { done: 1, bytesBefore: 10, bytesAfter: 20 }, "1 file · saved 0 B (0%)"],
    ["all cancelled", { cancelled: 4 }, null],
  ])("%s", (_name, queue, expected) => {
    expect(runSummary(makeQueue(queue), texts)).toBe(expected);
  });
});

describe("header and rule", () => {
  it.each([
    [{ etaMs: 90_000 }, "3 of 5 · 2 min left"],
    [{ etaMs: 0 }, "3 of 5"],
    [{}, "3 of 5"],
  ])("running label with %j", (extra, label) => {
    expect(headerLabel("en", { phase: "running", bytes: 0, done: 3, total: 5, etaMs: (extra as { etaMs?: number }).etaMs })).toBe(label);
  });

  it.each([
    [{ phase: "finished", before: 100, after: 105 } as const, -5, "+5"],
    [{ phase: "finished", before: 100, after: 52 } as const, 0, "0"],
    [{ phase: "finished", before: 100, after: 52 } as const, 48, "\u221248"],
  ])("finished figure %j at %d", (phase, value, num) => {
    expect(figureText(phase, value, 0)).toEqual({ num, unit: "%" });
  });

  const running: Phase = { phase: "running", bytes: 313_150_404, done: 3, total: 6, etaMs: undefined };
  const finished: Phase = { phase: "finished", before: 660_000_000, after: 349_800_000 };
  const listed: Phase = { phase: "listed", files: 6, bytes: 500_000_000 };
  const goalOf = (phase: Phase) => (phase.phase === "finished" ? 47 : phase.phase === "empty" ? 0 : phase.bytes);
  it.each([
    ["running to finished", running, finished, "0", "%"],
    ["listed to running", listed, running, "0.0", "MB"],
    ["finished to listed", finished, listed, "500.0", "MB"],
    ["finished to running", finished, running, "0.0", "MB"],
  ])("the first figure of a new phase, %s, is its own", (_name, from, to, num, unit) => {
    const onScreen: ShownFigure = { phase: from.phase, value: goalOf(from) };
    const text = figureText(to, figureValue(onScreen, to.phase, goalOf(to)), goalOf(to));
    expect(text).toEqual({ num, unit });
    if (text.unit === "%") expect(Math.abs(Number(text.num.replace("\u2212", "-")))).toBeLessThanOrEqual(100);
  });

  it("keeps the value on screen within one phase", () => {
    expect(figureValue({ phase: "finished", value: 12.5 }, "finished", 47)).toBe(12.5);
  });

  it("counts up within the target's unit while running", () => {
    const phase = { phase: "running", bytes: 2_400_000, done: 1, total: 2, etaMs: undefined } as const;
    expect(figureText(phase, 600_000, 2_400_000)).toEqual({ num: "0.6", unit: "MB" });
  });

  it.each([
    [0.99999999999, 99],
    [0.29, 29],
    [1, 100],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])("rule value of %d is %d", (fraction, value) => {
    expect(ruleValue(fraction)).toBe(value);
  });
});

describe("phase and estimate", () => {
  function state(items = [makeItem("a", { size: 2 * MB }), makeItem("b", { size: 2 * MB })]) {
    const s = initialListState();
    s.items = items;
    s.recipe = defaultRecipe();
    s.plans = Object.fromEntries(items.map((item) => [item.id, {
      id: item.id, action: "compress" as const, engine: "image", targetFormat: item.format, targetExt: item.ext, notes: [],
    }]));
    return s;
  }

  it("estimates −52% for smart JPEGs; a PNG removes it", () => {
    expect(estimatedSaving(state())).toBe(52);
    const withPng = state([makeItem("a", { size: 2 * MB }), makeItem("p", { format: "png", ext: "png", name: "p.png" })]);
    expect(estimatedSaving(withPng)).toBeNull();
  });

  it("gives in one walk what each figure's own function gives", () => {
    const png = makeItem("p", { format: "png", ext: "png", name: "p.png", size: 3 * MB });
    const cases: Array<[string, ReturnType<typeof state>]> = [];
    const add = (name: string, change: (s: ReturnType<typeof state>) => void, items?: Parameters<typeof state>[0]) => {
      const s = state(items);
      change(s);
      cases.push([name, s]);
    };
    add("listed", () => undefined);
    add("empty", () => undefined, []);
    add("with a PNG", () => undefined, [makeItem("a", { size: 2 * MB }), png]);
    add("a skipped plan and an unsupported row", (s) => {
      s.plans.a = { ...s.plans.a!, action: "skip" };
    }, [makeItem("a", { size: 2 * MB }), makeItem("b", { size: MB }), makeItem("u", { supported: false })]);
    add("an override", (s) => {
      s.overrides = { b: { quality: { mode: "smaller" } } };
    });
    add("one done, one failed", (s) => {
      s.results = { a: makeResult("a", { originalSize: 100, outputSize: 40 }), b: makeResult("b", { state: "failed", kept: "original" }) };
    });
    add("all done", (s) => {
      s.results = { a: makeResult("a", { originalSize: 100, outputSize: 40 }), b: makeResult("b", { originalSize: 10, kept: "original" }) };
    });
    add("running", (s) => {
      s.results = { a: makeResult("a", { originalSize: 100, outputSize: 40 }) };
      s.pending = { b: true };
      s.queue = { ...s.queue, running: 1, total: 2, done: 1 };
    });
    for (const [name, s] of cases) {
      const phase = summaryPhase(s);
      expect(runFigures(s), name).toEqual({
        count: s.items.length, queue: s.queue, busy: isBusy(s), startable: startableIds(s).length, phase,
        totals: finishedTotals(s), estimate: phase.phase === "listed" ? estimatedSaving(s) : null,
      });
    }
  });

  it("is finished when nothing is idle and something is done", () => {
    const s = state();
    s.results = { a: makeResult("a", { originalSize: 100, outputSize: 40 }), b: makeResult("b", { state: "failed", kept: "original" }) };
    expect(summaryPhase(s)).toEqual({ phase: "finished", before: 100, after: 40 });
    s.pending = { b: true };
    expect(summaryPhase(s).phase).toBe("running");
  });
});

describe("run figures following the list", () => {
  it("follow the list changes of a task once, before the next task and with no frame", async () => {
    const store = createStore<ListState>()(() => initialListState());
    const list = { store, get: () => store.getState() } as unknown as ListStore;
    const stop = followRunFigures(list);
    const counts: number[] = [];
    const unsubscribe = figuresStore.subscribe((figures) => counts.push(figures.count));
    store.setState({ items: [makeItem("a")] });
    store.setState({ items: [makeItem("a"), makeItem("b")] });
    expect(counts).toEqual([]);
    await Promise.resolve();
    expect(counts).toEqual([2]);
    stop();
    store.setState({ items: [] });
    await Promise.resolve();
    expect(counts).toEqual([2]);
    unsubscribe();
  });
});
