// The records of every reply and event payload, as the front end accepts them. Ordinary records
// drop keys they do not name; the recipe and its sections refuse them. Optional keys may be
// absent but never null, unless a field says "or null".

import { z } from "zod";

const MAX_COUNT = Number.MAX_SAFE_INTEGER;

export const text = z.string();
export const num = z.number(); // finite only
export const count = z.number().int().min(0).max(MAX_COUNT);
export const integer = z.number().int().min(-MAX_COUNT).max(MAX_COUNT);
export const flag = z.boolean();

export const FILE_KINDS = ["image", "video", "audio", "document", "other"] as const;
export const FILE_FORMATS = [
  "jpeg", "png", "gif", "webp", "avif", "heic", "tiff", "bmp", "svg", "jxl", "raw", "psd", "otherImage",
  "mp4", "mov", "mkv", "webm", "avi", "wmv", "flv", "mpeg", "ts", "3gp", "ogv", "otherVideo",
  "mp3", "m4a", "aac", "wav", "aiff", "flac", "ogg", "opus", "wma", "caf", "otherAudio",
  "pdf", "docx", "pptx", "xlsx", "epub", "odt", "ods", "odp",
  "unknown",
] as const;
export const HDR_KINDS = ["gainmap", "hlg", "pq", "dolbyVision"] as const;
export const QUALITY_MODES = ["smart", "smaller", "lossless", "custom"] as const;
export const UNSUPPORTED_REASONS = [
  "unknownFormat", "emptyFile", "readFailed", "accessDenied", "probeFailed", "engineMissing", "tooLarge",
] as const;
export const IMAGE_FORMATS = ["keep", "jpeg", "png", "webp", "avif", "heic"] as const;
export const ANIMATED_IMAGE = ["keep", "mp4"] as const;
export const METADATA_MODES = ["keep", "noLocation", "strip"] as const;
export const VIDEO_FORMATS = ["keep", "mp4", "mov", "mkv", "webm", "gif", "audio"] as const;
export const VIDEO_CODECS = ["auto", "h264", "hevc", "av1"] as const;
export const VIDEO_AUDIO = ["auto", "remove"] as const;
export const AUDIO_FORMATS = ["keep", "m4a", "mp3", "opus", "flac", "alac", "wav"] as const;
export const OUTPUT_MODES = ["replace", "beside", "folder"] as const;
export const PLAN_ACTIONS = ["compress", "convert", "skip"] as const;
export const NOTES = [
  "legacyToMp4", "hevcForHdr", "dolbyVisionLost", "av1Playback", "alphaNoJpeg", "animatedKeepsFormat",
  "readOnlyFormat", "legacyToPng", "legacyToM4a", "legacyToOpus", "alphaFlattened", "legacyToFlac",
  "subtitlesDropped", "pagesSampled", "belowTarget", "losslessFallback", "firstPageOnly",
] as const;
export const SKIP_REASONS = [
  "alreadyCompressed", "unsupported", "hdrGainMap", "readOnlyFormat", "pdfEncrypted", "pdfSigned",
  "officeEncrypted", "officeSigned", "needsReencode", "noAudio",
] as const;
export const JOB_STATES = ["queued", "running", "done", "skipped", "failed", "cancelled"] as const;
export const JOB_PHASES = ["analyze", "search", "encode", "verify", "write"] as const;
export const KEPT_SIDES = ["output", "original"] as const;
export const SCORE_METRICS = ["ssimulacra2", "vmaf"] as const;

export const FileKind = z.enum(FILE_KINDS);
export const FileFormat = z.enum(FILE_FORMATS);
export const HdrKind = z.enum(HDR_KINDS);
export const QualityMode = z.enum(QUALITY_MODES);
export const UnsupportedReason = z.enum(UNSUPPORTED_REASONS);
export const PlanAction = z.enum(PLAN_ACTIONS);
export const Note = z.enum(NOTES);
export const SkipReason = z.enum(SKIP_REASONS);
export const JobState = z.enum(JOB_STATES);
export const JobPhase = z.enum(JOB_PHASES);
export const KeptSide = z.enum(KEPT_SIDES);
export const ScoreMetric = z.enum(SCORE_METRICS);

// File list.

export const MediaInfo = z.object({
  width: count.optional(),
  height: count.optional(),
  durationMs: count.optional(),
  fps: num.optional(),
  animated: flag.optional(),
  hasAlpha: flag.optional(),
  codec: text.optional(),
  audioCodec: text.optional(),
  hasAudio: flag.optional(),
  bitrate: count.optional(),
  bitDepth: count.optional(),
  pages: count.optional(),
  encrypted: flag.optional(),
  signed: flag.optional(),
  hdr: HdrKind.optional(),
  embeddedVideo: flag.optional(),
});

export const Marker = z.object({
  mode: QualityMode,
  score: num.optional(),
  appVersion: text,
  at: text,
});

export const Item = z.object({
  id: text,
  path: text,
  name: text,
  dir: text,
  ext: text,
  kind: FileKind,
  format: FileFormat,
  size: count,
  modifiedAt: integer,
  info: MediaInfo,
  marker: Marker.optional(),
  supported: flag,
  unsupportedReason: UnsupportedReason.optional(),
  rootId: text.optional(),
  relPath: text.optional(),
});

export const Plan = z.object({
  id: text,
  action: PlanAction,
  engine: text,
  targetFormat: FileFormat,
  targetExt: text,
  targetCodec: text.optional(),
  outputPath: text.optional(),
  notes: z.array(Note),
  skipReason: SkipReason.optional(),
});

export const Score = z.object({ metric: ScoreMetric, value: num });

export const Result = z.object({
  id: text,
  state: JobState,
  kept: KeptSide,
  outputPath: text.optional(),
  originalSize: count,
  outputSize: count.optional(),
  score: Score.optional(),
  reason: text.optional(),
  message: text.optional(),
  backupId: text.optional(),
  notes: z.array(Note).optional(),
  durationMs: count,
});

export const JobProgress = z.object({
  id: text,
  phase: JobPhase,
  fraction: num,
  etaMs: count.optional(),
});

export const QueueState = z.object({
  running: count,
  queued: count,
  total: count,
  done: count,
  failed: count,
  skipped: count,
  cancelled: count,
  bytesBefore: count,
  bytesAfter: count,
  fraction: num,
  etaMs: count.optional(),
  /** The core's stamp: a higher one is a later state. */
  seq: count.optional(),
});

/** `note` and `message` come with the last event of a scan that ended before its walk did
 * ("scanLimit": the file cap was reached; "scanStopped": a stop ended it); `probed` with the
 * events sent while the found files are probed, and with them, once a long add puts rows in the
 * list, those rows in list order (`items`, their `plans`, and the `results` they came back with). */
export const ScanProgress = z.object({
  found: count, note: text.optional(), message: text.optional(), probed: count.optional(),
  items: z.array(Item).optional(), plans: z.array(Plan).optional(), results: z.array(Result).optional(),
});

/** A JSON object whose nested values are taken as they are. */
export const PatchObject = z.record(z.string(), z.unknown());

export const OverrideEntry = z.object({ id: text, patch: PatchObject });

export const ItemsList = z.object({
  items: z.array(Item),
  plans: z.array(Plan),
  results: z.array(Result),
  overrides: z.array(OverrideEntry),
});

// The recipe: strict at every level.

export const QualitySection = z.strictObject({
  mode: QualityMode,
  targetBytes: count.optional(),
  value: num.optional(),
});
export const ImageSection = z.strictObject({
  format: z.enum(IMAGE_FORMATS),
  animated: z.enum(ANIMATED_IMAGE),
  maxEdge: count.optional(),
  metadata: z.enum(METADATA_MODES),
});
export const VideoSection = z.strictObject({
  format: z.enum(VIDEO_FORMATS),
  codec: z.enum(VIDEO_CODECS),
  maxHeight: count.optional(),
  maxFps: num.optional(),
  audio: z.enum(VIDEO_AUDIO),
  hardware: flag,
});
export const AudioSection = z.strictObject({
  format: z.enum(AUDIO_FORMATS),
  bitrateKbps: count.optional(),
});
export const DocumentSection = z.strictObject({ maxDpi: count.optional() });
export const OutputSection = z.strictObject({
  mode: z.enum(OUTPUT_MODES),
  folder: text.optional(),
  suffix: text,
  keepDates: flag,
});

export const Recipe = z.strictObject({
  quality: QualitySection,
  image: ImageSection,
  video: VideoSection,
  audio: AudioSection,
  document: DocumentSection,
  output: OutputSection,
});

export const RECIPE_SECTIONS = {
  quality: QualitySection,
  image: ImageSection,
  video: VideoSection,
  audio: AudioSection,
  document: DocumentSection,
  output: OutputSection,
} as const;

// Replies of the other commands.

export const RecipeReply = z.object({ recipe: Recipe, plans: z.array(Plan) });
export const Removed = z.object({ removed: count });
export const BackupsInfo = z.object({ bytes: count, batches: count });
export const PreviewResult = z.object({
  key: text,
  size: count,
  format: FileFormat,
  score: Score.optional(),
});
export const LightLimitReply = z.object({ limit: integer.min(1) });
export const AppInfo = z.object({ name: text, version: text });
export const ErrorRecord = z.object({ code: text, message: text });
export const EngineInfo = z.object({
  name: text,
  ok: flag,
  path: text.nullable(),
  version: text.nullable(),
  encoders: z.array(text),
  filters: z.array(text),
  error: ErrorRecord.nullable(),
});
export const UpdateStatus = z.object({ configured: flag });
export const UpdateCheck = z.object({ available: flag, version: text.nullable() });
export const UpdateInstall = z.object({ version: text });
export const UpdateProgress = z.object({ done: num, total: num.nullable() });
export const SupportStatus = z.object({ configured: flag, due: flag });
export const NullReply = z.null();

export type FileKind = z.infer<typeof FileKind>;
export type FileFormat = z.infer<typeof FileFormat>;
export type QualityMode = z.infer<typeof QualityMode>;
export type Note = z.infer<typeof Note>;
export type SkipReason = z.infer<typeof SkipReason>;
export type JobState = z.infer<typeof JobState>;
export type MediaInfo = z.infer<typeof MediaInfo>;
export type Marker = z.infer<typeof Marker>;
export type Item = z.infer<typeof Item>;
export type Plan = z.infer<typeof Plan>;
export type Score = z.infer<typeof Score>;
export type Result = z.infer<typeof Result>;
export type JobProgress = z.infer<typeof JobProgress>;
export type QueueState = z.infer<typeof QueueState>;
export type ScanProgress = z.infer<typeof ScanProgress>;
export type PatchObject = z.infer<typeof PatchObject>;
export type OverrideEntry = z.infer<typeof OverrideEntry>;
export type ItemsList = z.infer<typeof ItemsList>;
export type Recipe = z.infer<typeof Recipe>;
export type RecipeSectionName = keyof typeof RECIPE_SECTIONS;
export type RecipeReply = z.infer<typeof RecipeReply>;
export type Removed = z.infer<typeof Removed>;
export type BackupsInfo = z.infer<typeof BackupsInfo>;
export type PreviewResult = z.infer<typeof PreviewResult>;
export type AppInfo = z.infer<typeof AppInfo>;
export type EngineInfo = z.infer<typeof EngineInfo>;
export type UpdateStatus = z.infer<typeof UpdateStatus>;
export type UpdateCheck = z.infer<typeof UpdateCheck>;
export type UpdateInstall = z.infer<typeof UpdateInstall>;
export type UpdateProgress = z.infer<typeof UpdateProgress>;
export type SupportStatus = z.infer<typeof SupportStatus>;
