// Trial previews of the fake: the figures of one preview, without pictures.

import type { FileFormat, Item, Plan, PreviewResult, Recipe } from "../../ipc/records";
import { hash, oneDecimal, spread } from "./hash";

const FORMAT_FACTOR: Partial<Record<FileFormat, number>> = { webp: 0.8, avif: 0.62, heic: 0.7, png: 2.4, jpeg: 1 };

export function previewKey(path: string, number: number): string {
  return `p${number}x${Math.floor(hash(path + number) * 65535).toString(16)}`;
}

export function previewDelay(size: number, speed: number): number {
  return Math.min(1500, 120 + (size / 1_000_000) * 90) * speed;
}

/** Whether a preview's result would be kept over the original. */
export function keepsOutput(item: Item, format: FileFormat, size: number): boolean {
  const saved = item.size - size;
  return format !== item.format || (saved >= 2048 && saved >= item.size * 0.05);
}

export function previewFigures(item: Item, plan: Plan, recipe: Recipe, key: string): PreviewResult {
  const { quality } = recipe;
  const sameFormat = plan.targetFormat === item.format;
  const at = item.path + "#preview";
  let ratio: number;
  let score: number | undefined;
  if (quality.mode === "lossless") ratio = sameFormat ? spread(at, 0.86, 0.97) : 1.6;
  else if (quality.mode === "custom" && quality.targetBytes !== undefined) {
    ratio = Math.min(1.2, (quality.targetBytes * 0.98) / Math.max(1, item.size));
    score = oneDecimal(spread(item.path + "#s", 70, 90));
  } else {
    const q =
      quality.mode === "smaller" ? 75
      : quality.mode === "custom" ? Math.min(100, Math.max(30, quality.value ?? 85))
      : 85;
    ratio = Math.min(1.3, Math.max(0.04, spread(at, 0.4, 0.55) * Math.exp((q - 85) * 0.11)));
    score = oneDecimal(Math.min(100, q + spread(item.path + "#s", 0.2, 1.6)));
  }
  if (!sameFormat) ratio *= FORMAT_FACTOR[plan.targetFormat] ?? 1;
  const size = Math.max(1, Math.round(item.size * ratio));
  if (!keepsOutput(item, plan.targetFormat, size)) return { key, size: item.size, format: item.format };
  return { key, size, format: plan.targetFormat, ...(score !== undefined ? { score: { metric: "ssimulacra2" as const, value: score } } : {}) };
}

/** Canvas quality for a recipe: how the page re-encodes a picture to stand for an output. */
export function canvasQuality(recipe: Recipe): number {
  const { quality } = recipe;
  if (quality.mode === "lossless") return 1;
  if (quality.mode === "smaller") return 0.55;
  if (quality.mode === "custom" && quality.targetBytes !== undefined) return 0.6;
  if (quality.mode === "custom") return Math.min(0.98, Math.max(0.05, ((quality.value ?? 85) - 25) / 72));
  return 0.78;
}
