// Figures the screens put into texts: sizes, savings, progress, durations, labels.

import type { Locale } from "./translate";
import { translate } from "./translate";
import type { FileFormat, Item, Plan } from "../ipc/records";

/** Rounds half away from zero to the given decimals. */
export function roundHalfAway(value: number, decimals = 0): number {
  const factor = 10 ** decimals;
  return (Math.sign(value) * Math.round(Math.abs(value) * factor)) / factor;
}

const SIZE_UNITS = [
  { unit: "B", factor: 1, decimals: 0 },
  { unit: "KB", factor: 1e3, decimals: 0 },
  { unit: "MB", factor: 1e6, decimals: 1 },
  { unit: "GB", factor: 1e9, decimals: 2 },
] as const;
const TERABYTE = { unit: "TB", factor: 1e12, decimals: 2 } as const;

export interface SizeParts {
  value: string;
  unit: string;
}

/** Whole bytes divided by 10^k, rounded half away from zero; exact on integers. */
function scaledWhole(bytes: number, divisor: number): number {
  const whole = Math.round(bytes);
  const quotient = Math.floor(whole / divisor);
  return 2 * (whole - quotient * divisor) >= divisor ? quotient + 1 : quotient;
}

const safeBytes = (bytes: number) => (Number.isFinite(bytes) && bytes > 0 ? bytes : 0);

export function sizeUnit(bytes: number): { unit: string; factor: number; decimals: number } {
  const size = safeBytes(bytes);
  for (const unit of SIZE_UNITS) {
    if (scaledWhole(size, unit.factor / 10 ** unit.decimals) < 1000 * 10 ** unit.decimals) return unit;
  }
  return TERABYTE;
}

export function sizeParts(bytes: number): SizeParts {
  const size = safeBytes(bytes);
  const unit = sizeUnit(size);
  const scaled = scaledWhole(size, unit.factor / 10 ** unit.decimals);
  return { value: (scaled / 10 ** unit.decimals).toFixed(unit.decimals), unit: unit.unit };
}

export function sizeText(bytes: number): string {
  const parts = sizeParts(bytes);
  return `${parts.value} ${parts.unit}`;
}

export function savedPercent(before: number, after: number): number {
  if (!(before > 0) || !Number.isFinite(before) || !Number.isFinite(after)) return 0;
  return roundHalfAway((1 - after / before) * 100);
}

/** "−42%" for a saving, "+5%" for growth, "0%" for neither. */
export function savedPercentText(before: number, after: number): string {
  const p = savedPercent(before, after);
  if (p > 0) return `\u2212${p}%`;
  if (p < 0) return `+${-p}%`;
  return "0%";
}

/** A fraction as a whole percent, rounded down; 0 for anything that is not a finite number. */
export function percentFloor(fraction: number): number {
  const clamped = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  // Twelve significant digits undo binary noise (0.29 × 100 is 28.999…96) without rounding 0.99999999999 up.
  return Math.floor(Number((clamped * 100).toPrecision(12)));
}

export function progressPercent(fraction: number): string {
  return `${percentFloor(fraction)}%`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function durationText(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000)) || 0;
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function etaText(locale: Locale, ms: number): string {
  if (!(ms >= 60000)) return translate(locale, "eta.underMinute");
  const minutes = Math.ceil(ms / 60000);
  if (minutes < 60) return translate(locale, "eta.minutes", { m: minutes });
  return translate(locale, "eta.hours", { h: Math.floor(minutes / 60), m: minutes % 60 });
}

export function dimensionsText(width: number, height: number): string {
  return `${width} \u00d7 ${height}`;
}

/** "1080p" from 1920 by 1080 or 1080 by 1920; null when neither side is known. */
export function videoHeightLabel(width?: number, height?: number): string | null {
  if (width !== undefined && height !== undefined) return `${Math.min(width, height)}p`;
  const known = width ?? height;
  return known === undefined ? null : `${known}p`;
}

/** A leading home folder becomes "~": "/Users/<name>", and on Linux "/home/<name>". */
export function homeShort(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+/, "~");
}

export function middleEllipsis(value: string, n: number): string {
  const chars = Array.from(value);
  if (chars.length <= n) return value;
  if (n <= 1) return "…";
  const head = Math.ceil((n - 1) / 2);
  const tail = n - 1 - head;
  return chars.slice(0, head).join("") + "…" + (tail > 0 ? chars.slice(chars.length - tail).join("") : "");
}

const CATCH_ALL_FORMATS = new Set<string>(["otherImage", "otherVideo", "otherAudio", "unknown"]);

export function formatLabel(format: FileFormat | string, extension: string): string {
  return CATCH_ALL_FORMATS.has(format) ? extension.toUpperCase() : format.toUpperCase();
}

const CODEC_LABELS: Record<string, string> = {
  h264: "H.264",
  hevc: "HEVC",
  h265: "HEVC",
  av1: "AV1",
  vp9: "VP9",
  vp8: "VP8",
  mpeg4: "MPEG-4",
  mpeg2video: "MPEG-2",
  mpeg1video: "MPEG-1",
  prores: "ProRes",
  gif: "GIF",
  dvvideo: "DV",
  vc1: "VC-1",
};

export function codecLabel(codec: string): string {
  const lower = codec.toLowerCase();
  return Object.prototype.hasOwnProperty.call(CODEC_LABELS, lower) ? CODEC_LABELS[lower]! : codec.toUpperCase();
}

/** What a row names as its target: the new codec of a same-container video, else the target format. */
export function targetLabel(item: Pick<Item, "kind" | "format" | "info">, plan: Pick<Plan, "engine" | "targetFormat" | "targetExt" | "targetCodec">): string {
  if (
    item.kind === "video" &&
    plan.engine === "video" &&
    plan.targetFormat === item.format &&
    plan.targetCodec !== undefined &&
    codecLabel(plan.targetCodec) !== codecLabel(item.info.codec ?? "")
  ) {
    return codecLabel(plan.targetCodec);
  }
  return formatLabel(plan.targetFormat, plan.targetExt);
}

/** The short facts of a row, in order. */
export function itemFacts(item: Pick<Item, "kind" | "format" | "ext" | "info">): string[] {
  const facts: string[] = [];
  const label = formatLabel(item.format, item.ext);
  if (label) facts.push(label);
  const { info } = item;
  if (item.kind === "image") {
    if (info.width !== undefined && info.height !== undefined) facts.push(dimensionsText(info.width, info.height));
  } else if (item.kind === "video") {
    if (info.codec !== undefined) facts.push(codecLabel(info.codec));
    if (info.durationMs !== undefined) facts.push(durationText(info.durationMs));
    const height = videoHeightLabel(info.width, info.height);
    if (height) facts.push(height);
  } else if (item.kind === "audio") {
    if (info.durationMs !== undefined) facts.push(durationText(info.durationMs));
  }
  return facts;
}
