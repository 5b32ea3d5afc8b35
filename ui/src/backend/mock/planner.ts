// How the fake plans one item: engine, target format and codec, notes, skip reason and output name.

import type { FileFormat, Item, Note, Plan, Recipe, SkipReason } from "../../ipc/records";
import { usualExtension } from "../../ipc/tables";
import { isOwnExtension } from "./formats";

interface Rule {
  engine: string;
  target: FileFormat;
  codec?: string;
  notes: Note[];
  converted: boolean;
  skip?: SkipReason;
}

const IMAGE_WRITABLE = new Set<FileFormat>(["jpeg", "png", "gif", "webp", "avif", "heic", "svg", "tiff", "bmp"]);
const ALPHA_KEEPERS = new Set<FileFormat>(["png", "webp", "avif", "heic"]);

function imageRule(item: Item, recipe: Recipe): Rule {
  const { info, format } = item;
  const lossless = recipe.quality.mode === "lossless";
  const base = { engine: "image", notes: [] as Note[], converted: false };
  if ((format === "jpeg" || format === "heic") && info.hdr === "gainmap") return { ...base, target: format, skip: "hdrGainMap" };
  if (format === "gif" && info.animated && recipe.image.animated === "mp4" && !lossless) {
    return { engine: "video", target: "mp4", codec: "h264", notes: info.hasAlpha ? ["alphaFlattened"] : [], converted: true };
  }
  let target: FileFormat = recipe.image.format === "keep" ? format : recipe.image.format;
  const notes: Note[] = [];
  if (target === format && !IMAGE_WRITABLE.has(format)) return { ...base, target, skip: "readOnlyFormat" };
  if (info.animated && IMAGE_WRITABLE.has(format) && target !== format && target !== "webp") {
    target = format;
    notes.push("animatedKeepsFormat");
  }
  if ((info.hasAlpha || format === "svg") && target === "jpeg") {
    target = ALPHA_KEEPERS.has(format) ? format : "png";
    notes.push("alphaNoJpeg");
  }
  return { engine: "image", target, notes, converted: target !== format };
}

const CONTAINER_CODECS: Partial<Record<FileFormat, readonly string[]>> = {
  mp4: ["h264", "hevc", "av1"],
  mov: ["h264", "hevc"],
  mkv: ["h264", "hevc", "av1", "vp9"],
  webm: ["vp9", "av1"],
};
const fits = (container: FileFormat, codec: string | null) =>
  codec !== null && (CONTAINER_CODECS[container]?.includes(codec) ?? false);
const defaultCodec = (container: FileFormat) => (container === "webm" ? "vp9" : "h264");

function videoFamily(codec: string | undefined): string | null {
  if (codec === undefined) return "h264";
  const lower = codec.toLowerCase();
  if (lower === "h264") return "h264";
  if (lower === "hevc" || lower === "h265") return "hevc";
  if (lower === "av1") return "av1";
  if (lower === "vp9" || lower === "vp8") return "vp9";
  return null;
}

const REAL_VIDEO = ["rv10", "rv20", "rv30", "rv40"];
const MOV_REFUSES = ["vp8", "theora", "wmv1", "wmv2", "wmv3", "vc1", "flv1", "dvvideo", ...REAL_VIDEO];

/** Whether a container can carry a stream as it is. */
function carries(container: FileFormat, codec: string | undefined): boolean {
  const c = (codec ?? "").toLowerCase();
  if (container === "mp4") return ["mpeg4", "mpeg2video", "mpeg1video", "mjpeg"].includes(c);
  if (container === "mov") return !MOV_REFUSES.includes(c);
  if (container === "mkv") return !REAL_VIDEO.includes(c);
  return false;
}

const LOSSLESS_AUDIO = new Set(["flac", "alac", "ape", "wavpack", "tak", "tta", "truehd", "mlp", "shorten", "mp4als", "ralf", "wmalossless", "s302m"]);
export const isLosslessAudio = (codec: string) =>
  LOSSLESS_AUDIO.has(codec) || codec.startsWith("pcm_") || codec.startsWith("dsd_");

function audioFamily(codec: string | undefined): string | null {
  if (codec === undefined) return null;
  const c = codec.toLowerCase();
  if (c === "mp3" || c === "mp3float") return "mp3";
  if (c === "aac" || c === "aac_at") return "aac";
  if (["alac", "flac", "opus", "vorbis"].includes(c)) return c;
  if (c.startsWith("pcm_")) return "pcm";
  return null;
}

const EXPLICIT_AUDIO: Record<string, [FileFormat, string]> = {
  m4a: ["m4a", "aac"], mp3: ["mp3", "mp3"], opus: ["opus", "opus"], flac: ["flac", "flac"], alac: ["m4a", "alac"], wav: ["wav", "pcm"],
};
const LOSSY = new Set(["aac", "mp3", "opus"]);

/** Lossless runs cannot turn one lossy codec into another; a source of unknown codec goes on. */
function losslessAudioCheck(recipe: Recipe, codec: string, source: string | undefined): SkipReason | undefined {
  if (recipe.quality.mode !== "lossless" || source === undefined || !LOSSY.has(codec)) return undefined;
  return (audioFamily(source) ?? source) !== codec ? "needsReencode" : undefined;
}

/** In lossless mode a lossless source bound for m4a is written as ALAC. */
function losslessM4aCodec(recipe: Recipe, target: FileFormat, codec: string, source: string | undefined): string {
  const lossless = recipe.quality.mode === "lossless" && source !== undefined && isLosslessAudio(source.toLowerCase());
  return lossless && target === "m4a" && codec === "aac" ? "alac" : codec;
}

function videoToAudioRule(item: Item, recipe: Recipe): Rule {
  const base = { engine: "audio", notes: [] as Note[], converted: true };
  if (item.info.hasAudio === false) return { ...base, target: item.format, skip: "noAudio" };
  const source = item.info.audioCodec;
  const family = audioFamily(source);
  let target: FileFormat;
  let codec: string;
  const notes: Note[] = [];
  if (recipe.audio.format === "keep") {
    if (family === "aac" || family === "alac") [target, codec] = ["m4a", family];
    else if (family === "mp3" || family === "opus" || family === "flac") [target, codec] = [family, family];
    else if (family === "pcm") [target, codec] = ["wav", "pcm"];
    else if (source !== undefined && isLosslessAudio(source.toLowerCase())) {
      [target, codec] = ["flac", "flac"];
      notes.push("legacyToFlac");
    } else {
      [target, codec] = ["m4a", "aac"];
      if (source !== undefined) notes.push("legacyToM4a");
    }
  } else {
    [target, codec] = EXPLICIT_AUDIO[recipe.audio.format]!;
  }
  codec = losslessM4aCodec(recipe, target, codec, source);
  const skip = losslessAudioCheck(recipe, codec, source);
  return { ...base, target, codec, notes, ...(skip ? { skip } : {}) };
}

function audioRule(item: Item, recipe: Recipe): Rule {
  const { format } = item;
  const source = item.info.codec?.toLowerCase();
  const family = audioFamily(source);
  let target: FileFormat;
  let codec: string;
  const notes: Note[] = [];
  if (recipe.audio.format === "keep") {
    if (format === "mp3") [target, codec] = ["mp3", "mp3"];
    else if (format === "m4a") [target, codec] = ["m4a", family === "alac" ? "alac" : "aac"];
    else if (format === "flac" || format === "opus") [target, codec] = [format, format];
    else if (format === "wav" || format === "aiff") [target, codec] = [format, "pcm"];
    else if (format === "ogg") {
      [target, codec] = ["opus", "opus"];
      notes.push("legacyToOpus");
    } else if (family === "alac") {
      [target, codec] = ["m4a", "alac"];
      notes.push("legacyToM4a");
    } else if (source !== undefined && isLosslessAudio(source)) {
      [target, codec] = ["flac", "flac"];
      notes.push("legacyToFlac");
    } else {
      [target, codec] = ["m4a", "aac"];
      notes.push("legacyToM4a");
    }
  } else {
    [target, codec] = EXPLICIT_AUDIO[recipe.audio.format]!;
  }
  codec = losslessM4aCodec(recipe, target, codec, source);
  // A stream of unknown codec kept in its own format counts as compressed.
  const converted = target !== format || (family !== null && codec !== family);
  const skip = losslessAudioCheck(recipe, codec, source);
  return { engine: "audio", target, codec, notes, converted, ...(skip ? { skip } : {}) };
}

function videoRule(item: Item, recipe: Recipe): Rule {
  if (recipe.video.format === "audio") return videoToAudioRule(item, recipe);
  const { info, format } = item;
  const lossless = recipe.quality.mode === "lossless";
  const family = videoFamily(info.codec);
  const chosen = recipe.video.codec === "auto" || lossless ? null : recipe.video.codec;
  const codecFor = (container: FileFormat) =>
    chosen !== null && fits(container, chosen) ? chosen : family !== null && fits(container, family) ? family : defaultCodec(container);
  const notes: Note[] = [];
  let target: FileFormat;
  let codec: string;
  if (recipe.video.format === "gif") [target, codec] = ["gif", "gif"];
  else if (recipe.video.format === "keep") {
    if (family !== null && CONTAINER_CODECS[format]) {
      if (chosen !== null) [target, codec] = [fits(format, chosen) ? format : "mp4", chosen];
      else [target, codec] = [format, family];
    } else {
      [target, codec] = ["mp4", codecFor("mp4")];
      notes.push("legacyToMp4");
    }
  } else {
    target = recipe.video.format;
    codec = codecFor(target);
  }
  const base = { engine: "video", notes: [] as Note[], converted: true };
  if (lossless && target !== "gif") {
    const reencodes = family !== null ? codec !== family : !carries(target, info.codec);
    if (reencodes) return { ...base, target, codec, skip: "needsReencode" };
  }
  const hdr = info.hdr === "pq" || info.hdr === "hlg" || info.hdr === "dolbyVision";
  if (codec === "h264" && hdr) {
    codec = "hevc";
    notes.push("hevcForHdr");
  }
  if (codec === "av1" && family !== "av1") notes.push("av1Playback");
  if (info.hdr === "dolbyVision" && !(lossless && target !== "gif")) notes.push("dolbyVisionLost");
  return { engine: "video", target, codec, notes, converted: target !== format || codec !== family };
}

function documentRule(item: Item): Rule {
  const pdf = item.format === "pdf";
  const base: Rule = { engine: pdf ? "pdf" : "office", target: item.format, notes: [], converted: false };
  if (item.info.encrypted) return { ...base, skip: pdf ? "pdfEncrypted" : "officeEncrypted" };
  if (item.info.signed) return { ...base, skip: pdf ? "pdfSigned" : "officeSigned" };
  return base;
}

/** The extension of an item's output: its own, in its own letter case, when the format is kept. */
export function targetExtension(item: Item, target: FileFormat): string {
  if (target === item.format && item.ext !== "" && isOwnExtension(target, item.ext)) return item.name.slice(-item.ext.length);
  return usualExtension(target);
}

/** Names of paths in use, compared without regard to case. */
export interface NameSpace {
  taken(lowerPath: string): boolean;
}

const MAX_NUMBER = 9999;

function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

function stemOf(item: Item): string {
  return item.ext === "" ? item.name : item.name.slice(0, item.name.length - item.ext.length - 1);
}

function freeName(item: Item, dir: string, stem: string, ext: string, names: NameSpace): string | undefined {
  const own = item.path.toLowerCase();
  const join = (s: string) => joinPath(dir, ext === "" ? s : `${s}.${ext}`);
  for (let n = 1; n <= MAX_NUMBER; n += 1) {
    const candidate = join(n === 1 ? stem : `${stem} ${n}`);
    const lower = candidate.toLowerCase();
    if (lower !== own && !names.taken(lower)) return candidate;
  }
  return undefined;
}

export function outputPath(item: Item, target: FileFormat, ext: string, recipe: Recipe, names: NameSpace): string | undefined {
  const { output } = recipe;
  const stem = stemOf(item);
  if (output.mode === "beside") return freeName(item, item.dir, stem + output.suffix, ext, names);
  if (output.mode === "replace") {
    return target === item.format ? item.path : freeName(item, item.dir, stem, ext, names);
  }
  const parts = (item.relPath ?? item.name).split("/").slice(0, -1).filter((part) => part !== "" && part !== "." && part !== "..");
  const dir = [output.folder ?? "/", ...parts].reduce(joinPath);
  const plain = joinPath(dir, ext === "" ? stem : `${stem}.${ext}`);
  return freeName(item, dir, plain.toLowerCase() === item.path.toLowerCase() ? stem + output.suffix : stem, ext, names);
}

/** Plans one item with its effective recipe; forced items ignore their done-marker. */
export function planItem(item: Item, recipe: Recipe, forced: boolean, names: NameSpace): Plan {
  const skipPlan = (engine: string, skipReason: SkipReason): Plan => ({
    id: item.id, action: "skip", engine, targetFormat: item.format, targetExt: targetExtension(item, item.format),
    notes: [], skipReason,
  });
  if (!item.supported || item.kind === "other") return skipPlan("none", "unsupported");
  const rule =
    item.kind === "image" ? imageRule(item, recipe)
    : item.kind === "video" ? videoRule(item, recipe)
    : item.kind === "audio" ? audioRule(item, recipe)
    : documentRule(item);
  if (rule.skip) return skipPlan(rule.engine, rule.skip);
  if (item.marker && !forced) return skipPlan(rule.engine, "alreadyCompressed");
  const targetExt = targetExtension(item, rule.target);
  const out = outputPath(item, rule.target, targetExt, recipe, names);
  return {
    id: item.id,
    action: rule.converted ? "convert" : "compress",
    engine: rule.engine,
    targetFormat: rule.target,
    targetExt,
    notes: rule.notes,
    ...(rule.codec !== undefined ? { targetCodec: rule.codec } : {}),
    ...(out !== undefined ? { outputPath: out } : {}),
  };
}
