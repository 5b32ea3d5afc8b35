// What the options panel edits, derived from the list and the selection: the scope, the
// effective recipes, and which sections and advanced fields apply.

import { mergePatch } from "../ipc/mergePatch";
import { codecFitsContainer, defaultRecipe } from "../ipc/tables";
import type { EngineInfo, FileKind, Item, Plan, Recipe } from "../ipc/records";
import { sameJson, type ListState } from "../stores/list";

export interface ScopeVideo {
  item: Item;
  plan: Plan | undefined;
  recipe: Recipe;
}

export type ScopeKind = Exclude<FileKind, "other">;

export interface OptionsModel {
  ids: string[];
  scope: string;
  recipes: Recipe[];
  items: Item[];
  kinds: ReadonlySet<ScopeKind>;
  animatedGif: boolean;
  videos: ScopeVideo[];
}

/** The item's recipe: the list recipe with its override merged in. */
export function effectiveRecipe(list: Pick<ListState, "recipe" | "overrides">, id: string): Recipe | null {
  if (!list.recipe) return null;
  const patch = list.overrides[id];
  return patch ? (mergePatch(list.recipe, patch) as Recipe) : list.recipe;
}

export function buildOptionsModel(
  list: Pick<ListState, "items" | "recipe" | "overrides" | "plans">,
  selected: ReadonlySet<string>,
): OptionsModel | null {
  if (!list.recipe) return null;
  const chosen = selected.size > 0 ? list.items.filter((item) => selected.has(item.id)) : [];
  const ids = chosen.map((item) => item.id);
  const items = ids.length > 0 ? chosen : list.items;
  const recipes = ids.length > 0 ? ids.map((id) => effectiveRecipe(list, id)!) : [list.recipe];
  const recipeOf = (id: string) => (ids.length > 0 ? effectiveRecipe(list, id)! : list.recipe!);
  // One walk over the rows (all of them when none is selected, on every landing of an add).
  const kinds = new Set<ScopeKind>();
  let animatedGif = false;
  const videos: ScopeVideo[] = [];
  for (const item of items) {
    if (item.kind !== "other") kinds.add(item.kind);
    if (item.kind === "video") videos.push({ item, plan: list.plans[item.id], recipe: recipeOf(item.id) });
    if (item.format === "gif" && item.info.animated === true) animatedGif = true;
  }
  if (kinds.has("video") && recipes.some((recipe) => recipe.video.format === "audio")) kinds.add("audio");
  return { ids, scope: ids.join(" "), recipes, items, kinds, animatedGif, videos };
}

/**
 * Whether two models show the same panel: the same scope, recipes, kinds and videos. Rows
 * landing and a run's events make new lists without changing any of these.
 */
export function sameModel(a: OptionsModel | null, b: OptionsModel | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  const same = <T,>(x: readonly T[], y: readonly T[], eq: (p: T, q: T) => boolean) =>
    x.length === y.length && x.every((value, index) => eq(value, y[index]!));
  return (
    a.scope === b.scope &&
    a.animatedGif === b.animatedGif &&
    a.kinds.size === b.kinds.size &&
    [...a.kinds].every((kind) => b.kinds.has(kind)) &&
    same(a.recipes, b.recipes, (p, q) => p === q || sameJson(p, q)) &&
    same(a.videos, b.videos, (p, q) => p.item === q.item && p.plan === q.plan && p.recipe === q.recipe)
  );
}

// Reading a field over several recipes.

export const MIXED = Symbol("mixed");
export type Common<T> = T | typeof MIXED;

const sameValue = (a: unknown, b: unknown) => a === b || JSON.stringify(a) === JSON.stringify(b);

export function commonValue<T>(recipes: readonly Recipe[], read: (recipe: Recipe) => T): Common<T> {
  if (recipes.length === 0) return MIXED;
  const first = read(recipes[0]!);
  return recipes.every((recipe) => sameValue(read(recipe), first)) ? first : MIXED;
}

export const hasPictureSettings = (recipe: Recipe) =>
  recipe.video.format !== "audio" && (recipe.video.format === "gif" || recipe.quality.mode !== "lossless");
export const hasAudioSettings = (recipe: Recipe) => recipe.video.format !== "audio" && recipe.video.format !== "gif";

// Advanced fields.

export const ADVANCED_FIELDS = [
  "imageSize", "imageAnimated", "imageMetadata", "videoCodec", "videoResolution", "videoFps", "videoAudio",
  "videoEncoder", "documentDpi", "outputSuffix",
] as const;
export type AdvancedField = (typeof ADVANCED_FIELDS)[number];

export const FIELD_VALUE: Record<AdvancedField, (recipe: Recipe) => unknown> = {
  imageSize: (r) => r.image.maxEdge ?? null,
  imageAnimated: (r) => r.image.animated,
  imageMetadata: (r) => r.image.metadata,
  videoCodec: (r) => r.video.codec,
  videoResolution: (r) => r.video.maxHeight ?? null,
  videoFps: (r) => r.video.maxFps ?? null,
  videoAudio: (r) => r.video.audio,
  videoEncoder: (r) => r.video.hardware,
  documentDpi: (r) => r.document.maxDpi ?? null,
  outputSuffix: (r) => r.output.suffix,
};

// Encoders.

export const ENCODER_NAMES = {
  softH264: "libx264",
  softHevc: "libx265",
  hardH264: "h264_videotoolbox",
  hardHevc: "hevc_videotoolbox",
  av1: "libsvtav1",
  vp9: "libvpx-vp9",
} as const;
type EncoderKey = keyof typeof ENCODER_NAMES;

/** The encoders that "ffmpeg" reports, or none when it is not working. */
export function availableEncoders(engines: readonly EngineInfo[] | null): ReadonlySet<string> {
  const ffmpeg = engines?.find((engine) => engine.name === "ffmpeg");
  return new Set(ffmpeg?.ok ? (ffmpeg.encoders ?? []) : []);
}

function preference(codec: string, hdr: boolean, hardware: boolean): EncoderKey[] {
  switch (codec) {
    case "hevc":
      return hardware ? ["hardHevc", "softHevc"] : ["softHevc", "hardHevc"];
    case "h264":
      if (hdr) return hardware ? ["softHevc", "hardHevc"] : ["softHevc", "hardHevc"];
      return hardware ? ["hardH264", "softH264"] : ["softH264", "hardH264"];
    case "av1":
      return ["av1"];
    case "vp9":
      return hdr ? ["av1"] : ["vp9", "av1"];
    default:
      return [];
  }
}

export function pickEncoder(codec: string, hdr: boolean, hardware: boolean, available: ReadonlySet<string>): string | null {
  const key = preference(codec, hdr, hardware).find((entry) => available.has(ENCODER_NAMES[entry]));
  return key ? ENCODER_NAMES[key] : null;
}

export function encoderMatters(video: ScopeVideo, available: ReadonlySet<string>): boolean {
  const { plan, item, recipe } = video;
  if (!plan || plan.action === "skip" || plan.engine !== "video" || recipe.quality.mode === "lossless") return false;
  const codec = plan.targetCodec ?? "h264";
  if (codec === "gif") return false;
  const hdr = item.info.hdr !== undefined && item.info.hdr !== "gainmap";
  return pickEncoder(codec, hdr, false, available) !== pickEncoder(codec, hdr, true, available);
}

export function fieldApplies(model: OptionsModel, field: AdvancedField, available: ReadonlySet<string>): boolean {
  const { kinds, recipes } = model;
  const video = kinds.has("video");
  switch (field) {
    case "imageSize":
    case "imageMetadata":
      return kinds.has("image");
    case "imageAnimated":
      return kinds.has("image") && model.animatedGif;
    case "videoCodec":
      return video && recipes.some((r) => r.video.format !== "gif" && r.video.format !== "audio");
    case "videoResolution":
    case "videoFps":
      return video && recipes.some(hasPictureSettings);
    case "videoAudio":
      return video && recipes.some(hasAudioSettings);
    case "videoEncoder":
      return video && model.videos.some((entry) => encoderMatters(entry, available));
    case "documentDpi":
      return kinds.has("document");
    case "outputSuffix":
      return commonValue(recipes, (r) => r.output.mode) === "beside";
  }
}

/** Fields simple mode shows because their value is mixed or differs from the default recipe. */
export function differsFromDefault(model: OptionsModel, field: AdvancedField): boolean {
  const value = commonValue(model.recipes, FIELD_VALUE[field]);
  return value === MIXED || !sameValue(value, FIELD_VALUE[field](defaultRecipe()));
}

/**
 * The advanced fields shown: every applying one in advanced mode; in simple mode those that differ
 * from the default, plus those already shown in this scope (`sticky`, which the caller keeps).
 */
export function shownFields(
  model: OptionsModel,
  advanced: boolean,
  available: ReadonlySet<string>,
  sticky: ReadonlySet<AdvancedField>,
): AdvancedField[] {
  return ADVANCED_FIELDS.filter((field) => {
    if (!fieldApplies(model, field, available)) return false;
    return advanced || sticky.has(field) || differsFromDefault(model, field);
  });
}

export const anyFieldApplies = (model: OptionsModel, available: ReadonlySet<string>) =>
  ADVANCED_FIELDS.some((field) => fieldApplies(model, field, available));

export interface Sections {
  images: boolean;
  video: boolean;
  audio: boolean;
  documents: boolean;
}

export function shownSections(model: OptionsModel, fields: readonly AdvancedField[]): Sections {
  return {
    images: model.kinds.has("image"),
    video: model.kinds.has("video"),
    audio: model.kinds.has("audio"),
    documents: fields.includes("documentDpi"),
  };
}

// Video format and codec rules.

const CONTAINERS = new Set(["mp4", "mov", "mkv", "webm"]);
export const CONTAINER_LABELS: Record<string, string> = { mp4: "MP4", mov: "MOV", mkv: "MKV", webm: "WebM" };

export const codecFits = (format: string, codec: string) =>
  codec === "auto" || !CONTAINERS.has(format) || codecFitsContainer(format, codec);

/** The patch for a new video format: the codec goes back to auto when some recipe's codec does not fit. */
export function videoFormatPatch(recipes: readonly Recipe[], format: string): Record<string, unknown> {
  const reset = recipes.some((recipe) => !codecFits(format, recipe.video.codec));
  return { video: reset ? { format, codec: "auto" } : { format } };
}

export interface ChoiceState {
  disabled: boolean;
  titleKey?: string;
  titleValues?: Record<string, string>;
}

const allLossless = (recipes: readonly Recipe[]) =>
  recipes.length > 0 && recipes.every((recipe) => recipe.quality.mode === "lossless");

export function codecChoice(recipes: readonly Recipe[], codec: string): ChoiceState {
  if (allLossless(recipes)) return codec === "auto" ? { disabled: false } : { disabled: true, titleKey: "video.codecLossless" };
  const format = commonValue(recipes, (r) => r.video.format);
  if (format !== MIXED && !codecFits(format, codec)) {
    return { disabled: true, titleKey: "video.codecNotIn", titleValues: { format: CONTAINER_LABELS[format] ?? format } };
  }
  return { disabled: false };
}

/** The codec the control shows: auto when every recipe is lossless. */
export const shownCodec = (recipes: readonly Recipe[]): Common<string> =>
  allLossless(recipes) ? "auto" : commonValue(recipes, (r) => r.video.codec);

export function animatedChoice(recipes: readonly Recipe[], value: string): ChoiceState {
  return allLossless(recipes) && value === "mp4" ? { disabled: true, titleKey: "image.animatedLossless" } : { disabled: false };
}

export const shownAnimated = (recipes: readonly Recipe[]): Common<string> =>
  allLossless(recipes) ? "keep" : commonValue(recipes, (r) => r.image.animated);

// Text fields.

export type SizeUnit = "KB" | "MB";
export const UNIT_BYTES: Record<SizeUnit, number> = { KB: 1000, MB: 1000000 };

export const startUnit = (targetBytes: number | undefined): SizeUnit =>
  targetBytes !== undefined && targetBytes < 1000000 ? "KB" : "MB";

export function targetFieldText(target: Common<number | undefined>, unit: SizeUnit): string {
  if (target === MIXED || target === undefined) return "";
  return String(Math.round((target / UNIT_BYTES[unit]) * 100) / 100);
}

/** The bytes a target draft sends: null for empty, undefined when invalid. */
export function parseTargetDraft(draft: string, unit: SizeUnit): number | null | undefined {
  const text = draft.trim();
  if (text === "") return null;
  if (!/^\d+(\.\d*)?$|^\.\d+$/.test(text)) return undefined;
  const value = Number(text);
  if (!(value > 0)) return undefined;
  return Math.round(value * UNIT_BYTES[unit]);
}

/** The target after a unit switch that keeps the shown number. */
export function rescaleTarget(targetBytes: number, from: SizeUnit, to: SizeUnit): number {
  if (from === to) return targetBytes;
  return to === "MB" ? targetBytes * 1000 : Math.round(targetBytes / 1000);
}

/** A whole number within the range, null for empty, undefined when invalid. */
export function parseWholeDraft(draft: string, min: number, max: number): number | null | undefined {
  const text = draft.trim();
  if (text === "") return null;
  if (!/^\d+$/.test(text)) return undefined;
  const value = Number(text);
  return value >= min && value <= max ? value : undefined;
}

export const SUFFIX_MAX_BYTES = 64;

export function suffixValid(draft: string): boolean {
  return new TextEncoder().encode(draft).length <= SUFFIX_MAX_BYTES && !/[/:\0]/.test(draft);
}
