import { describe, expect, it } from "vitest";
import type { EngineInfo, Item, PatchObject, Plan } from "../ipc/records";
import { defaultRecipe } from "../ipc/tables";
import { initialListState, type ListState } from "../stores/list";
import { makeItem } from "../testing/fakeBackend";
import {
  availableEncoders, buildOptionsModel, codecChoice, commonValue, encoderMatters, MIXED, parseTargetDraft,
  parseWholeDraft, rescaleTarget, sameModel, shownFields, shownSections, startUnit, suffixValid, targetFieldText,
  videoFormatPatch, type AdvancedField,
} from "./model";

const video = (id: string, extra: Partial<Item> = {}) =>
  makeItem(id, { kind: "video", format: "mp4", ext: "mp4", name: `${id}.mp4`, ...extra });
const plan = (id: string, extra: Partial<Plan> = {}): Plan => ({
  id, action: "compress", engine: "video", targetFormat: "mp4", targetExt: "mp4", notes: [], ...extra,
});

function list(items: Item[], overrides: Record<string, PatchObject> = {}, plans: Record<string, Plan> = {}): ListState {
  return { ...initialListState(), items, overrides, plans, recipe: defaultRecipe() };
}

const ffmpeg = (encoders: string[]): EngineInfo[] => [
  { name: "ffmpeg", ok: true, path: "/usr/bin/ffmpeg", version: "5.1", encoders, filters: [], error: null },
];
const LINUX = availableEncoders(ffmpeg(["libx264", "libx265", "libsvtav1", "libvpx-vp9"]));

function fields(state: ListState, selected: string[], advanced = false, sticky: AdvancedField[] = []) {
  const model = buildOptionsModel(state, new Set(selected))!;
  return shownFields(model, advanced, LINUX, new Set(sticky));
}

describe("options model", () => {
  it("has no model while the list recipe is unknown", () => {
    expect(buildOptionsModel({ ...initialListState(), items: [makeItem("a")] }, new Set())).toBeNull();
  });

  it("edits the list recipe without a selection and each effective recipe with one", () => {
    const state = list([makeItem("a"), makeItem("b"), makeItem("c")], { b: { quality: { mode: "lossless" } } });
    const all = buildOptionsModel(state, new Set())!;
    expect([all.ids, all.scope, all.recipes.length, all.items.length]).toEqual([[], "", 1, 3]);
    const some = buildOptionsModel(state, new Set(["c", "b", "gone"]))!;
    expect([some.ids, some.scope]).toEqual([["b", "c"], "b c"]);
    expect(some.recipes.map((r) => r.quality.mode)).toEqual(["lossless", "smart"]);
    expect(commonValue(some.recipes, (r) => r.quality.mode)).toBe(MIXED);
  });

  it("tells a model that shows the same panel from one that does not", () => {
    const items = [makeItem("a"), video("v")];
    const base = list(items, {}, { v: plan("v") });
    const model = (state: ListState, selected: string[] = []) => buildOptionsModel(state, new Set(selected));
    const first = model(base);
    // Rows of a kind already listed, a plan of a picture, the same override merged anew.
    expect(sameModel(first, model({ ...base, items: [...items, makeItem("b")], plans: { ...base.plans, b: plan("b") } }))).toBe(true);
    const withOverride = list(items, { a: { quality: { mode: "lossless" } } }, base.plans);
    expect(sameModel(model(withOverride, ["a"]), model({ ...withOverride, overrides: { a: { quality: { mode: "lossless" } } } }, ["a"]))).toBe(true);
    const cases: Array<[string, ListState, string[]]> = [
      ["another kind", { ...base, items: [...items, makeItem("d", { kind: "document", format: "pdf", ext: "pdf" })] }, []],
      ["a video's new plan", { ...base, plans: { v: plan("v", { targetFormat: "webm" }) } }, []],
      ["another recipe", { ...base, recipe: { ...base.recipe!, quality: { mode: "smaller" } } }, []],
      ["a selection", base, ["a"]],
      ["an animated GIF", { ...base, items: [...items, makeItem("g", { format: "gif", info: { animated: true } })] }, []],
    ];
    for (const [name, state, selected] of cases) expect(sameModel(first, model(state, selected)), name).toBe(false);
    expect(sameModel(null, first)).toBe(false);
  });

  it("adds the audio section for a video whose recipe makes audio", () => {
    const state = list([video("v"), makeItem("x", { kind: "other", format: "unknown" })], { v: { video: { format: "audio" } } });
    const model = buildOptionsModel(state, new Set(["v", "x"]))!;
    expect([...model.kinds].sort()).toEqual(["audio", "video"]);
    expect(shownSections(model, [])).toEqual({ images: false, video: true, audio: true, documents: false });
  });

  it("shows mixed metadata in simple mode", () => {
    const state = list([makeItem("a"), makeItem("b")], { b: { image: { metadata: "strip" } } });
    expect(fields(state, ["a", "b"])).toEqual(["imageMetadata"]);
    expect(fields(state, ["a"])).toEqual([]);
  });

  it("keeps a sticky field shown after it returns to the default", () => {
    const state = list([makeItem("a")]);
    expect(fields(state, [])).toEqual([]);
    expect(fields(state, [], false, ["imageSize"])).toEqual(["imageSize"]);
  });

  it.each([
    ["images", [makeItem("a")], ["imageSize", "imageMetadata"]],
    ["an animated GIF", [makeItem("g", { format: "gif", ext: "gif", info: { animated: true } })], ["imageSize", "imageAnimated", "imageMetadata"]],
    ["a document", [makeItem("d", { kind: "document", format: "pdf", ext: "pdf" })], ["documentDpi"]],
    ["a video", [video("v")], ["videoCodec", "videoResolution", "videoFps", "videoAudio"]],
  ] as const)("advanced mode shows what applies to %s", (_name, items, expected) => {
    expect(fields(list([...items]), [], true)).toEqual(expected);
  });

  it("shows the suffix only while every recipe writes beside", () => {
    const state = list([makeItem("a"), makeItem("b")], { a: { output: { mode: "beside" } }, b: { output: { mode: "beside" } } });
    expect(fields(state, ["a", "b"], true)).toContain("outputSuffix");
    expect(fields({ ...state, overrides: { a: state.overrides.a! } }, ["a", "b"], true)).not.toContain("outputSuffix");
  });

  it("reads a stored resolution outside the choices as set but checks nothing", () => {
    const state = list([video("v")], { v: { video: { maxHeight: 480 } } });
    const model = buildOptionsModel(state, new Set(["v"]))!;
    expect(commonValue(model.recipes, (r) => r.video.maxHeight ?? null)).toBe(480);
    expect(fields(state, ["v"])).toEqual(["videoResolution"]);
  });
});

describe("encoder choice", () => {
  const mac = availableEncoders(ffmpeg(["libx264", "libx265", "h264_videotoolbox", "hevc_videotoolbox"]));
  const entry = (planExtra: Partial<Plan>, itemExtra: Partial<Item> = {}, lossless = false) => ({
    item: video("v", itemExtra),
    plan: plan("v", planExtra),
    recipe: lossless ? { ...defaultRecipe(), quality: { mode: "lossless" as const } } : defaultRecipe(),
  });
  it.each([
    ["h264 with both encoders", entry({}), mac, true],
    ["h264 without the hardware encoder", entry({}), LINUX, false],
    ["hevc with both", entry({ targetCodec: "hevc" }), mac, true],
    ["hdr h264 picks HEVC either way", entry({}, { info: { hdr: "pq" } }), mac, false],
    ["gain-map h264 is not HDR", entry({}, { info: { hdr: "gainmap" } }), mac, true],
    ["av1", entry({ targetCodec: "av1" }), LINUX, false],
    ["gif never", entry({ targetCodec: "gif" }), mac, false],
    ["a skipped plan", entry({ action: "skip" }), mac, false],
    ["lossless", entry({}, {}, true), mac, false],
    ["ffmpeg not working", entry({}), availableEncoders([{ ...ffmpeg(["h264_videotoolbox", "libx264"])[0]!, ok: false }]), false],
  ] as const)("%s", (_name, video, available, matters) => {
    expect(encoderMatters(video, available)).toBe(matters);
  });
});

describe("video format and codec", () => {
  const hevc = { ...defaultRecipe(), video: { ...defaultRecipe().video, codec: "hevc" as const } };
  it.each([
    ["webm", { video: { format: "webm", codec: "auto" } }],
    ["mkv", { video: { format: "mkv" } }],
    ["gif", { video: { format: "gif" } }],
  ])("switching to %s", (format, patch) => {
    expect(videoFormatPatch([hevc], format)).toEqual(patch);
  });

  it("disables codecs the shared format cannot hold, and all but auto when lossless", () => {
    const webm = { ...defaultRecipe(), video: { ...defaultRecipe().video, format: "webm" as const } };
    expect(codecChoice([webm], "h264")).toEqual({ disabled: true, titleKey: "video.codecNotIn", titleValues: { format: "WebM" } });
    expect(codecChoice([webm], "av1").disabled).toBe(false);
    expect(codecChoice([webm, defaultRecipe()], "h264").disabled).toBe(false);
    const lossless = { ...defaultRecipe(), quality: { mode: "lossless" as const } };
    expect(codecChoice([lossless], "h264").titleKey).toBe("video.codecLossless");
    expect(codecChoice([lossless], "auto").disabled).toBe(false);
  });
});

describe("text fields", () => {
  it("target size in KB and MB", () => {
    expect(parseTargetDraft("1.5", "MB")).toBe(1500000);
    expect(rescaleTarget(1500000, "MB", "KB")).toBe(1500);
    expect(rescaleTarget(500, "KB", "MB")).toBe(500000);
    expect(targetFieldText(1500000, "MB")).toBe("1.5");
    expect(targetFieldText(123456, "KB")).toBe("123.46");
    expect(targetFieldText(MIXED, "KB")).toBe("");
    expect([startUnit(999999), startUnit(1000000), startUnit(undefined)]).toEqual(["KB", "MB", "MB"]);
    expect(["", "0", "-1", "1e3", "abc", "2."].map((t) => parseTargetDraft(t, "KB"))).toEqual([null, undefined, undefined, undefined, undefined, 2000]);
  });

  it.each([
    ["29", undefined], ["101", undefined], ["85.5", undefined], ["30", 30], ["100", 100], [" 85 ", 85], ["", null],
  ])("quality value %j", (draft, value) => {
    expect(parseWholeDraft(draft, 30, 100)).toBe(value);
  });

  it("suffix of at most 64 bytes without separators", () => {
    expect(suffixValid("漢".repeat(21))).toBe(true);
    expect(suffixValid("漢".repeat(22))).toBe(false);
    expect(suffixValid("-a:b")).toBe(false);
    expect(suffixValid("a/b")).toBe(false);
    expect(suffixValid("-small")).toBe(true);
  });
});
