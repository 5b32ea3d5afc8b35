import { describe, expect, it, vi } from "vitest";
import { BackendError } from "../backend/types";
import { defaultRecipe } from "../ipc/tables";
import { draftOfRecipe, draftsEqual, normalPatch, parseTargetText, parseValueText, withMode } from "./draft";
import { FramePairLoader, mergeFramePair } from "./framePairs";
import { PreviewRequester } from "./requester";
import { compareStatsStore, setCompareStats } from "./stats";
import { frameMs, startTime, stepTime, timeText } from "./time";

describe("quality draft", () => {
  it.each([
    ["0.5", null], ["1", 1000], ["2.5 MB", 2500000], ["300k", 300000], [" 2.5mb ", 2500000], ["12 KB", 12000], ["abc", null], ["", null],
  ])("target text %j", (text, bytes) => {
    expect(parseTargetText(text)).toBe(bytes);
  });

  it("normal patches decide equality", () => {
    expect(normalPatch({ mode: "custom" })).toEqual({ quality: { mode: "custom", value: 85, targetBytes: null } });
    expect(normalPatch({ mode: "custom", value: 70, targetBytes: 5000 })).toEqual({ quality: { mode: "custom", targetBytes: 5000, value: null } });
    expect(draftsEqual({ mode: "smart", value: 3 }, draftOfRecipe(defaultRecipe()))).toBe(true);
    expect(draftsEqual({ mode: "custom" }, { mode: "custom", value: 85 })).toBe(true);
    expect(withMode({ mode: "smart" }, "custom")).toEqual({ mode: "custom", value: 85 });
    expect(withMode({ mode: "custom", value: 60, targetBytes: 9000 }, "smaller")).toEqual({ mode: "smaller" });
    expect(["29.9", "30", "85.5", "100", "101", ""].map(parseValueText)).toEqual([null, 30, 85.5, 100, null, undefined]);
  });
});

describe("video times", () => {
  it("starts at a quarter and steps within the clip", () => {
    const frame = frameMs(25);
    expect(startTime(10000)).toBe(2500);
    expect(stepTime(9500, 1000, 10000, frame)).toBe(9960);
    expect(stepTime(20, -1000, 10000, frame)).toBe(0);
    expect(frameMs(0)).toBeCloseTo(1000 / 30);
    expect([timeText(7250), timeText(61005)]).toEqual(["0:07.250", "1:01.005"]);
  });
});

describe("trial previews", () => {
  const backend = (answer: () => Promise<unknown>) => ({
    previewEncode: vi.fn(answer) as never,
    previewUrl: vi.fn(async (key: string) => `qm://preview/${key}`),
  });

  it("sends one request for edits within the delay, with the newest patch", async () => {
    vi.useFakeTimers();
    try {
      const fake = backend(async () => ({ key: "k", size: 700000, format: "jpeg" }));
      const results: unknown[] = [];
      const requester = new PreviewRequester({
        backend: fake, preload: async (url) => url, onResult: (r) => results.push(r), onPending: () => {}, onError: () => {},
      });
      for (const text of ["7", "70", "700"]) {
        requester.request("a", normalPatch({ mode: "custom", targetBytes: parseTargetText(text)! }));
        await vi.advanceTimersByTimeAsync(100);
      }
      await vi.advanceTimersByTimeAsync(300);
      expect(fake.previewEncode).toHaveBeenCalledTimes(1);
      expect(fake.previewEncode).toHaveBeenCalledWith("a", { quality: { mode: "custom", targetBytes: 700000, value: null } });
      expect(results).toEqual([{ key: "k", url: "qm://preview/k", size: 700000, format: "jpeg" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("drops stale answers and keeps quiet about a cancelled one", async () => {
    const errors: string[] = [];
    const pending: boolean[] = [];
    let reject: (error: unknown) => void = () => {};
    const fake = backend(() => new Promise((_, no) => (reject = no)));
    const requester = new PreviewRequester({
      backend: fake, preload: async (url) => url, onResult: () => {}, onPending: (p) => pending.push(p), onError: (e) => errors.push(e.code),
    });
    requester.request("a", {}, true);
    reject(new BackendError("cancelled", "replaced"));
    await Promise.resolve();
    await new Promise((done) => setTimeout(done, 0));
    requester.request("a", {}, true);
    reject(new BackendError("target_unreachable", "too small"));
    await new Promise((done) => setTimeout(done, 0));
    expect(errors).toEqual(["target_unreachable"]);
    requester.request("a", {}, true);
    requester.cancel();
    reject(new BackendError("io", "late"));
    await new Promise((done) => setTimeout(done, 0));
    expect(errors).toEqual(["target_unreachable"]);
    expect(pending.at(-1)).toBe(false);
  });
});

describe("frame pairs", () => {
  it("loads only the newest wanted time and keeps a side that failed", async () => {
    const asked: number[] = [];
    let release: () => void = () => {};
    const gate = new Promise<void>((done) => (release = done));
    const pairs: unknown[] = [];
    const loader = new FramePairLoader({
      backend: {
        frameUrl: async (_item, side, t) => {
          if (side === "original") asked.push(t);
          await gate;
          return side === "output" && t === 3000 ? null : `${side}@${t}`;
        },
      },
      item: { id: "v" },
      versions: { original: "1-2", output: "3-4" },
      onPair: (pair) => pairs.push(pair),
      preload: async (url) => url,
    });
    loader.want(1000.4);
    loader.want(2000);
    loader.want(3000);
    release();
    await new Promise((done) => setTimeout(done, 0));
    await new Promise((done) => setTimeout(done, 0));
    expect(asked).toEqual([1000, 3000]);
    const shown = mergeFramePair(null, pairs[0] as never);
    expect(mergeFramePair(shown, pairs[1] as never)).toEqual({ t: 3000, left: "original@3000", right: "output@1000" });
  });

  it("replaces the figures only when one differs", () => {
    const before = compareStatsStore.getState();
    setCompareStats({ ...before });
    expect(compareStatsStore.getState()).toBe(before);
    setCompareStats({ ...before, size: 10 });
    expect(compareStatsStore.getState().size).toBe(10);
  });
});
