// The viewer's arithmetic: scales, clamping, zooming around a point, the wheel, presets and the
// probe's statistics.

export interface Size {
  width: number;
  height: number;
}

export interface View {
  s: number;
  x: number;
  y: number;
}

export type Preset = "fit" | "actual" | null;

export const DIVIDER_STEP = 0.02;
export const DIVIDER_BIG_STEP = 0.1;
const PRESET_TOLERANCE = 0.0001;
const PANNABLE_MARGIN = 0.5;
const WHEEL_LINE_PX = 16;
const WHEEL_CLAMP = 25;
const PIXELATED_THRESHOLD = 1.001;

export const actualScale = (dpr: number) => 1 / Math.max(0.5, dpr);

export function fitScale(stage: Size, picture: Size): number {
  if (stage.width <= 0 || stage.height <= 0 || picture.width <= 0 || picture.height <= 0) return 1;
  return Math.min(stage.width / picture.width, stage.height / picture.height, 1);
}

export const smallestScale = (stage: Size, picture: Size, dpr: number) =>
  Math.min(0.1 * actualScale(dpr), fitScale(stage, picture));
export const largestScale = (dpr: number) => 8 * actualScale(dpr);

function clampAxis(offset: number, stage: number, scaled: number): number {
  if (scaled <= stage) return (stage - scaled) / 2;
  return Math.min(0, Math.max(stage - scaled, offset));
}

/** The scale clamped to its range and the offsets to the stage. */
export function clampView(view: View, stage: Size, picture: Size | null, dpr: number): View {
  if (!picture) return { s: Math.min(Math.max(view.s, 0), largestScale(dpr)) || 1, x: 0, y: 0 };
  const s = Math.min(Math.max(view.s, smallestScale(stage, picture, dpr)), largestScale(dpr));
  return {
    s,
    x: clampAxis(view.x, stage.width, picture.width * s),
    y: clampAxis(view.y, stage.height, picture.height * s),
  };
}

/** The view at scale `s` keeping the picture point under (px, py) in place. */
export function zoomAround(view: View, s: number, px: number, py: number): View {
  const u = (px - view.x) / view.s;
  const v = (py - view.y) / view.s;
  return { s, x: px - u * s, y: py - v * s };
}

export function fitView(stage: Size, picture: Size): View {
  const s = fitScale(stage, picture);
  return { s, x: (stage.width - picture.width * s) / 2, y: (stage.height - picture.height * s) / 2 };
}

/** The zoom factor of a wheel event: lines count 16 pixels, deltas clamp to ±25. */
export function wheelFactor(deltaY: number, lines: boolean): number {
  const d = Math.min(WHEEL_CLAMP, Math.max(-WHEEL_CLAMP, lines ? deltaY * WHEEL_LINE_PX : deltaY));
  return Math.exp(-d * 0.01);
}

export function presetOf(s: number, stage: Size, picture: Size | null, dpr: number): Preset {
  if (picture && Math.abs(s - fitScale(stage, picture)) <= PRESET_TOLERANCE) return "fit";
  if (Math.abs(s - actualScale(dpr)) <= PRESET_TOLERANCE) return "actual";
  return null;
}

export const isPannable = (view: View, stage: Size, picture: Size | null) =>
  picture !== null &&
  (picture.width * view.s - stage.width > PANNABLE_MARGIN || picture.height * view.s - stage.height > PANNABLE_MARGIN);

export const isPixelated = (s: number, dpr: number) => s * dpr > PIXELATED_THRESHOLD;

/** A CSS length snapped to device pixels (a ratio below 1 counts as 1). */
export function snap(value: number, dpr: number): number {
  const ratio = Math.max(1, dpr);
  return Math.round(value * ratio) / ratio;
}

/** The divider's fraction at frame i of n of the probe's sweep. */
export function probeDivider(i: number, n: number): number {
  const q = n > 1 ? i / (n - 1) : 1;
  return 0.1 + 0.8 * (q < 0.5 ? 2 * q : 2 - 2 * q);
}

/** The value at position ceil(p / 100 × n) − 1 of a sorted list; 0 for an empty one. */
export function percentile(sorted: readonly number[], p: number): number {
  if (sorted.length === 0) return 0;
  const at = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[at]!;
}

export const round2 = (value: number) => Math.round(value * 100) / 100;
