// The quality bar's draft: its normal patch, equality, and the target-size text.

import type { QualityMode, Recipe } from "../ipc/records";

export interface QualityDraft {
  mode: QualityMode;
  value?: number;
  targetBytes?: number;
}

export const DEFAULT_CUSTOM_VALUE = 85;

export const draftComplete = (draft: QualityDraft) =>
  draft.mode !== "custom" || draft.value !== undefined || draft.targetBytes !== undefined;

export function normalPatch(draft: QualityDraft): { quality: Record<string, unknown> } {
  if (draft.mode !== "custom") return { quality: { mode: draft.mode, value: null, targetBytes: null } };
  if (draft.targetBytes !== undefined) return { quality: { mode: "custom", targetBytes: draft.targetBytes, value: null } };
  return { quality: { mode: "custom", value: draft.value ?? DEFAULT_CUSTOM_VALUE, targetBytes: null } };
}

export const draftsEqual = (a: QualityDraft, b: QualityDraft) =>
  JSON.stringify(normalPatch(a)) === JSON.stringify(normalPatch(b));

export function draftOfRecipe(recipe: Recipe): QualityDraft {
  const { mode, value, targetBytes } = recipe.quality;
  return { mode, ...(value !== undefined ? { value } : {}), ...(targetBytes !== undefined ? { targetBytes } : {}) };
}

/** Choosing a mode: Custom keeps the target and value (85 when none); another mode drops both. */
export function withMode(draft: QualityDraft, mode: QualityMode): QualityDraft {
  if (mode !== "custom") return { mode };
  const next: QualityDraft = { mode, value: draft.value ?? DEFAULT_CUSTOM_VALUE };
  if (draft.targetBytes !== undefined) next.targetBytes = draft.targetBytes;
  return next;
}

/** A value draft: empty or a decimal number from 30 to 100. Null when invalid, undefined when empty. */
export function parseValueText(text: string): number | undefined | null {
  const trimmed = text.trim();
  if (trimmed === "") return undefined;
  if (!/^\d+(\.\d+)?$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= 30 && value <= 100 ? value : null;
}

/** Bytes of a target-size text ("300k", "2.5 MB", "1"), or null when unreadable. */
export function parseTargetText(text: string): number | null {
  const match = /^(\d+(?:\.\d+)?|\.\d+)\s*(kb|k|mb|m)?$/i.exec(text.trim());
  if (!match) return null;
  const unit = match[2]?.toLowerCase().startsWith("m") ? 1000000 : 1000;
  const bytes = Math.round(Number(match[1]) * unit);
  return bytes >= 1000 ? bytes : null;
}
