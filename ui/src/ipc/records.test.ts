import { describe, expect, it } from "vitest";
import { z } from "zod";
import * as R from "./records";
import { codecFitsContainer, defaultRecipe, kindOfFormat, usualExtension } from "./tables";

const item = (extra: Record<string, unknown> = {}) => ({
  id: "i1",
  path: "/a/b.jpg",
  name: "b.jpg",
  dir: "/a",
  ext: "jpg",
  kind: "image",
  format: "jpeg",
  size: 10,
  modifiedAt: 0,
  info: {},
  supported: true,
  ...extra,
});
const plan = (extra: Record<string, unknown> = {}) => ({
  id: "i1",
  action: "compress",
  engine: "image",
  targetFormat: "jpeg",
  targetExt: "jpg",
  notes: [],
  ...extra,
});
const result = (extra: Record<string, unknown> = {}) => ({
  id: "i1",
  state: "done",
  kept: "output",
  originalSize: 10,
  durationMs: 5,
  ...extra,
});
const queue = (extra: Record<string, unknown> = {}) => ({
  running: 0, queued: 0, total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0,
  bytesBefore: 0, bytesAfter: 0, fraction: 0, ...extra,
});
const without = (value: Record<string, unknown>, key: string) => {
  const copy = { ...value };
  delete copy[key];
  return copy;
};
const engine = {
  name: "ffmpeg", ok: true, path: null, version: null, encoders: [], filters: [], error: null,
};

const ok = (schema: z.ZodType, value: unknown) => schema.safeParse(value).success;

describe("records", () => {
  it.each([
    ["item with negative modifiedAt", R.Item, item({ modifiedAt: -1 }), true],
    ["item with negative size", R.Item, item({ size: -1 }), false],
    ["item with fractional size", R.Item, item({ size: 1.5 }), false],
    ["item with size above 2^53-1", R.Item, item({ size: 2 ** 53 }), false],
    ["item without info", R.Item, without(item(), "info"), false],
    ["item with null optional", R.Item, item({ rootId: null }), false],
    ["item with unknown format", R.Item, item({ format: "jpg" }), false],
    ["plan without notes", R.Plan, without(plan(), "notes"), false],
    ["plan with outcome as skip reason", R.Plan, plan({ skipReason: "alreadyMinimal" }), false],
    ["plan with an unknown note", R.Plan, plan({ notes: ["shiny"] }), false],
    ["result without notes", R.Result, result(), true],
    ["result with any reason", R.Result, result({ reason: "alreadyMinimal" }), true],
    ["queue with infinite fraction", R.QueueState, queue({ fraction: Infinity }), false],
    ["queue with NaN fraction", R.QueueState, queue({ fraction: NaN }), false],
    ["queue with a stamp", R.QueueState, queue({ seq: 3 }), true],
    ["scan progress while probing", R.ScanProgress, { found: 9, probed: 4 }, true],
    ["queue with a fractional stamp", R.QueueState, queue({ seq: 1.5 }), false],
    ["recipe image maxEdge null", R.Recipe, { ...defaultRecipe(), image: { ...defaultRecipe().image, maxEdge: null } }, false],
    ["recipe extra key in quality", R.Recipe, { ...defaultRecipe(), quality: { mode: "smart", extra: 1 } }, false],
    ["recipe extra top-level key", R.Recipe, { ...defaultRecipe(), more: {} }, false],
    ["recipe missing a section", R.Recipe, without(defaultRecipe(), "document"), false],
    ["default recipe", R.Recipe, defaultRecipe(), true],
    ["engine info with nulls", R.EngineInfo, engine, true],
    ["engine info missing error", R.EngineInfo, without(engine, "error"), false],
    ["light limit 0", R.LightLimitReply, { limit: 0 }, false],
    ["update check null version", R.UpdateCheck, { available: false, version: null }, true],
    ["override patch array", R.OverrideEntry, { id: "i1", patch: [] }, false],
    ["override patch nested values kept", R.OverrideEntry, { id: "i1", patch: { video: { x: [1] } } }, true],
    ["null reply", R.NullReply, {}, false],
  ])("%s", (_name, schema, value, accepted) => {
    expect(ok(schema as z.ZodType, value)).toBe(accepted);
  });

  it("drops unknown keys of ordinary records and keeps nested override patches whole", () => {
    const parsed = R.QueueState.parse(queue({ extra: 1 }));
    expect(parsed).not.toHaveProperty("extra");
    const list = R.ItemsList.parse({
      items: [item({ surprise: true })],
      plans: [],
      results: [],
      overrides: [{ id: "i1", patch: { image: { odd: 1 } } }],
    });
    expect(list.items[0]).not.toHaveProperty("surprise");
    expect(list.overrides[0]!.patch).toEqual({ image: { odd: 1 } });
  });

  it("refuses a list when one element is refused", () => {
    expect(ok(z.array(R.Item), [item(), item({ size: -1 })])).toBe(false);
  });
});

describe("tables", () => {
  it.each([
    ["jpeg", "image", "jpg"],
    ["otherImage", "image", ""],
    ["3gp", "video", "3gp"],
    ["raw", "image", "dng"],
    ["mpeg", "video", "mpg"],
    ["otherAudio", "audio", ""],
    ["epub", "document", "epub"],
    ["odp", "document", "odp"],
    ["unknown", "other", ""],
  ] as const)("%s is %s with extension %j", (format, kind, ext) => {
    expect(kindOfFormat(format)).toBe(kind);
    expect(usualExtension(format)).toBe(ext);
  });

  it("gives a fresh default recipe each time", () => {
    const a = defaultRecipe();
    a.quality.mode = "lossless";
    expect(defaultRecipe().quality.mode).toBe("smart");
  });

  it.each([
    ["mp4", "av1", true],
    ["mov", "av1", false],
    ["mkv", "vp9", true],
    ["webm", "h264", false],
    ["gif", "h264", false],
    ["constructor", "h264", false],
    ["__proto__", "toString", false],
  ])("%s takes %s: %s", (container, codec, fits) => {
    expect(codecFitsContainer(container, codec)).toBe(fits);
  });
});
