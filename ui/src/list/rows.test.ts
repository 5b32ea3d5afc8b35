import { describe, expect, it } from "vitest";
import type { Item, Plan, Result } from "../ipc/records";
import { defaultRecipe } from "../ipc/tables";
import { initialListState, type ListState } from "../stores/list";
import { createSelectionStore } from "../stores/selection";
import { makeItem, makeResult } from "../testing/fakeBackend";
import { codeText } from "../i18n/translate";
import { availableActions, canCompare, coveredColumns, estimateSize, failureMessage, failureReport, refusalFacts, rowFacts, rowLabel, rowReason } from "./rows";
import { selectionAfterRemove, targetRows } from "./targets";

const plan = (id: string, extra: Partial<Plan> = {}): Plan => ({
  id, action: "compress", engine: "image", targetFormat: "jpeg", targetExt: "jpg", notes: [], ...extra,
});

function stateWith(item: Item, extra: { plan?: Plan; result?: Result; pending?: boolean } = {}): ListState {
  const state = initialListState();
  state.items = [item];
  if (extra.plan) state.plans = { [item.id]: extra.plan };
  if (extra.result) state.results = { [item.id]: extra.result };
  if (extra.pending) state.pending = { [item.id]: true };
  state.recipe = defaultRecipe();
  return state;
}

describe("row label and caption", () => {
  it.each([
    ["plan refused pdfSigned", makeItem("a"), { plan: plan("a", { action: "skip", skipReason: "pdfSigned" }) }, "skipped", "Signed, left untouched"],
    ["minimal done", makeItem("a"), { result: makeResult("a", { kept: "original", reason: "alreadyMinimal" }) }, "minimal", null],
    ["done refused by the engine", makeItem("a"), { result: makeResult("a", { kept: "original", reason: "noAudio" }) }, "skipped", "No audio"],
    ["failed without reason", makeItem("a"), { result: makeResult("a", { state: "failed", kept: "original" }) }, "failed", "Internal error"],
    ["unsupported empty file", makeItem("a", { supported: false, unsupportedReason: "emptyFile" }), {}, "unsupported", "Empty file"],
    ["unsupported by a missing engine", makeItem("a"), { result: makeResult("a", { state: "skipped", kept: "original", reason: "unsupported" }) }, "unsupported", "Engine missing, reinstall Quillmark"],
    ["already compressed", makeItem("a"), { result: makeResult("a", { state: "skipped", kept: "original", reason: "alreadyCompressed" }) }, "compressed", null],
    ["marked, idle", makeItem("a", { marker: { mode: "smart", appVersion: "0.1.0", at: "x" } }), {}, "compressed", null],
    ["restored", makeItem("a"), { result: makeResult("a", { state: "skipped", kept: "original", reason: "restored" }) }, "restored", null],
    ["cancelled", makeItem("a"), { result: makeResult("a", { state: "cancelled", kept: "original" }) }, "stopped", null],
    ["kept output", makeItem("a"), { result: makeResult("a") }, null, null],
    ["queued", makeItem("a"), { pending: true }, null, null],
  ] as const)("%s", (_name, item, extra, label, caption) => {
    const facts = rowFacts(stateWith(item, extra as never), item);
    const got = rowLabel(facts);
    expect(got).toBe(label);
    const reason = rowReason(facts, got);
    expect(reason === null ? null : codeText("en", reason)).toBe(caption);
  });
});

describe("a refusal's facts", () => {
  const big = { width: 1, height: 17000000 };
  it.each([
    ["a picture too large shows its size", makeItem("a", { supported: false, unsupportedReason: "tooLarge", info: big }), "Too large to process", ["1 \u00d7 17000000"]],
    ["without a known size, the reason alone", makeItem("a", { supported: false, unsupportedReason: "tooLarge", info: {} }), "Too large to process", []],
    ["other refusals add nothing", makeItem("a", { supported: false, unsupportedReason: "unknownFormat", info: big }), "Unsupported format", []],
  ] as const)("%s", (_name, item, caption, extra) => {
    const facts = rowFacts(stateWith(item), item);
    const label = rowLabel(facts);
    expect(label).toBe("unsupported");
    const reason = rowReason(facts, label);
    expect(codeText("en", reason!)).toBe(caption);
    expect(refusalFacts(facts, reason)).toEqual(extra);
  });
});

describe("failures say why", () => {
  const ffmpeg = "ffmpeg exited with status 1: Invalid data found when processing input";
  it.each([
    ["ffmpeg refused", { state: "failed", kept: "original", reason: "engine_failed", message: ffmpeg }, ffmpeg, "Couldn’t process this file"],
    ["the disk filled", { state: "failed", kept: "original", reason: "io", message: "No space left on device" }, "No space left on device", "Read or write failed"],
    ["without a message", { state: "failed", kept: "original", reason: "engine_failed" }, null, "Couldn’t process this file"],
    ["not a failure", { state: "skipped", kept: "original", reason: "unsupported", message: "no `pdf` engine" }, null, "Engine missing, reinstall Quillmark"],
  ] as const)("%s: the message and the caption", (_name, result, message, caption) => {
    const item = makeItem("a", { kind: "video" });
    const facts = rowFacts(stateWith(item, { result: makeResult("a", result as Partial<Result>) }), item);
    const label = rowLabel(facts);
    expect(failureMessage(facts, label)).toBe(message);
    expect(codeText("en", rowReason(facts, label)!)).toBe(caption);
  });

  it("reports each failed row among the targets on its own line", () => {
    const state = initialListState();
    state.items = [makeItem("a", { path: "/v/a.mp4" }), makeItem("b", { path: "/v/b.mp4" }), makeItem("c", { path: "/v/c.mp4" })];
    state.results = {
      a: makeResult("a", { state: "failed", kept: "original", reason: "engine_failed", message: ffmpeg }),
      b: makeResult("b"),
      c: makeResult("c", { state: "failed", kept: "original", reason: "restore_conflict" }),
    };
    expect(failureReport(state, ["a", "b", "c"], (code) => codeText("en", code))).toBe(
      `/v/a.mp4: Couldn’t process this file: ${ffmpeg}\n/v/c.mp4: The file changed since`,
    );
    expect(failureReport(state, ["b"], (code) => codeText("en", code))).toBe("");
  });
});

describe("row actions", () => {
  it.each([
    [2, "state"],
    [3, "state"],
    [4, "state sizes"],
    [5, "state sizes"],
    [0, null],
  ])("%i buttons cover %s", (n, covers) => {
    expect(coveredColumns(n)).toBe(covers);
  });

  it("offers all five for a compared, restorable, redoable row; two for an idle unsupported one", () => {
    const done = makeItem("a");
    const state = stateWith(done, { plan: plan("a"), result: makeResult("a", { backupId: "b/1", outputPath: "/p/a.jpg" }) });
    expect(availableActions(state, ["a"])).toEqual(["compare", "reveal", "restore", "redo", "remove"]);
    expect(availableActions(state, ["zzz"])).toEqual([]);
    const idle = makeItem("b", { supported: false, kind: "other", format: "unknown" });
    expect(availableActions(stateWith(idle), ["b"])).toEqual(["reveal", "remove"]);
  });
});

describe("compare", () => {
  // A row without a compressed output compares only an image its plan sends to the image engine:
  // the page then shows the original and why there is no other side.
  const failed = makeResult("a", { state: "failed", kept: "original" });
  const refused = makeResult("a", { state: "skipped", kept: "original", reason: "alreadyCompressed" });
  it.each([
    ["done, image output", makeItem("a"), plan("a"), makeResult("a", { outputPath: "/p/a.jpg" }), true],
    ["failed image", makeItem("a"), plan("a"), failed, true],
    ["image the engine skipped", makeItem("a"), plan("a"), refused, true],
    ["image the plan skips", makeItem("a"), plan("a", { action: "skip", skipReason: "readOnlyFormat" }), undefined, false],
    ["failed image without a plan", makeItem("a"), undefined, failed, false],
    ["failed document", makeItem("a", { kind: "document", format: "pdf", ext: "pdf" }), plan("a", { engine: "pdf" }), failed, false],
    ["failed clip", makeItem("a", { kind: "video", format: "mp4", ext: "mp4" }), plan("a", { engine: "video" }), failed, false],
    ["done clip", makeItem("a", { kind: "video", format: "mp4", ext: "mp4" }), plan("a", { engine: "video" }), makeResult("a", { outputPath: "/p/a.mp4" }), true],
    ["animation made a clip", makeItem("a", { format: "gif", ext: "gif" }), plan("a", { engine: "video" }), makeResult("a", { outputPath: "/p/a.mp4" }), false],
    ["unsupported", makeItem("a", { supported: false, unsupportedReason: "emptyFile" }), plan("a"), undefined, false],
  ] as const)("%s", (_name, item, rowPlan, result, expected) => {
    expect(canCompare(item, rowPlan, result)).toBe(expected);
  });
});

describe("estimates", () => {
  const jpeg = makeItem("a", { size: 3_000_000 });
  const at = (quality: Record<string, unknown>) => {
    const recipe = { ...defaultRecipe(), quality: quality as never };
    return estimateSize(jpeg, plan("a"), recipe, undefined);
  };
  it.each([
    [{ mode: "smart" }, 1_440_000],
    [{ mode: "smaller" }, 690_000],
    [{ mode: "custom", value: 87 }, Math.round(3_000_000 * (0.48 + 0.23 * (2 / 3)))],
    [{ mode: "custom", value: 90 }, 2_700_000],
    [{ mode: "custom", value: 84 }, null],
    [{ mode: "lossless" }, null],
    [{ mode: "custom", targetBytes: 100 }, null],
  ])("%j", (quality, expected) => {
    expect(at(quality)).toBe(expected);
  });

  it("follows the item's override and refuses format changes", () => {
    expect(estimateSize(jpeg, plan("a"), defaultRecipe(), { quality: { mode: "smaller" } })).toBe(690_000);
    expect(estimateSize(jpeg, plan("a", { targetFormat: "webp" }), defaultRecipe(), undefined)).toBeNull();
  });
});

describe("selection and removal", () => {
  it("a shift-click with the anchor filtered out selects only the clicked row", () => {
    const selection = createSelectionStore();
    selection.click("a", ["a", "b", "c", "d"]);
    selection.click("d", ["b", "c", "d"], { shift: true });
    expect([...selection.get().selected]).toEqual(["d"]);
    expect(selection.get().anchor).toBe("d");
  });

  it.each([
    ["the last three rows", ["c", "d", "e"], "b"],
    ["a middle run", ["b", "c"], "d"],
    ["every row", ["a", "b", "c", "d", "e"], null],
    ["scattered rows", ["a", "c"], "d"],
  ])("removing %s selects %s", (_name, removed, next) => {
    expect(selectionAfterRemove(["a", "b", "c", "d", "e"], removed)).toBe(next);
  });

  it("targets the selection in order, else the focused visible row", () => {
    expect(targetRows(["a", "b", "c"], new Set(["c", "a"]), "b")).toEqual(["a", "c"]);
    expect(targetRows(["a", "b", "c"], new Set(), "b")).toEqual(["b"]);
    expect(targetRows(["a", "c"], new Set(), "b")).toEqual([]);
  });
});
