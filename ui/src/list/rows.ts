// What a row shows and offers, derived from the list's state: labels, reasons, actions, the
// columns the action buttons cover, and size estimates.

import type { Item, PatchObject, Plan, Recipe, Result } from "../ipc/records";
import { mergePatch } from "../ipc/mergePatch";
import { dimensionsText } from "../i18n/format";
import { kindOfFormat, usualExtension } from "../ipc/tables";
import { FILE_FORMATS, type FileFormat, type FileKind } from "../ipc/records";
import { itemStatus, type ItemStatus, type ListState } from "../stores/list";

export const REFUSAL_REASONS: ReadonlySet<string> = new Set([
  "hdrGainMap", "readOnlyFormat", "pdfEncrypted", "pdfSigned", "officeEncrypted", "officeSigned", "needsReencode", "noAudio",
]);

export type RowLabel = "minimal" | "compressed" | "unsupported" | "failed" | "stopped" | "restored" | "skipped" | null;

export const LABEL_KEYS: Record<Exclude<RowLabel, null>, string> = {
  minimal: "row.minimal", compressed: "row.compressed", unsupported: "row.unsupported", failed: "row.failed",
  stopped: "row.stopped", restored: "row.restored", skipped: "row.skipped",
};

export interface RowFacts {
  item: Item;
  status: ItemStatus;
  plan: Plan | undefined;
  result: Result | undefined;
}

export function rowFacts(state: ListState, item: Item): RowFacts {
  return { item, status: itemStatus(state, item.id), plan: state.plans[item.id], result: state.results[item.id] };
}

export function rowLabel({ item, status, plan, result }: RowFacts): RowLabel {
  switch (status) {
    case "done":
      if (result?.kept === "output") return null;
      return result?.reason !== undefined && REFUSAL_REASONS.has(result.reason) ? "skipped" : "minimal";
    case "skipped": {
      const reason = result?.reason;
      if (reason === "alreadyCompressed") return "compressed";
      if (reason === "restored") return "restored";
      if (reason === undefined || reason === "unsupported" || !item.supported) return "unsupported";
      return "skipped";
    }
    case "failed":
      return "failed";
    case "cancelled":
      return "stopped";
    case "idle":
      if (!item.supported) return "unsupported";
      if (plan?.action === "skip" && plan.skipReason !== undefined && REFUSAL_REASONS.has(plan.skipReason)) return "skipped";
      return item.marker ? "compressed" : null;
    default:
      return null;
  }
}

/** The reason code a row's caption shows instead of its facts, or null. */
export function rowReason(facts: RowFacts, label: RowLabel): string | null {
  const { item, plan, result } = facts;
  if (label === "failed") return result?.reason ?? "internal";
  if (label === "skipped") {
    if (result?.reason !== undefined && REFUSAL_REASONS.has(result.reason)) return result.reason;
    if (!result && plan?.skipReason !== undefined && REFUSAL_REASONS.has(plan.skipReason)) return plan.skipReason;
    return result?.reason ?? plan?.skipReason ?? null;
  }
  if (label === "unsupported") return item.supported ? "engineMissing" : item.unsupportedReason ?? "unknownFormat";
  return null;
}

/** What a refused row's caption adds after its reason: the size of a picture too large. */
export function refusalFacts(facts: RowFacts, reason: string | null): string[] {
  const { width, height } = facts.item.info;
  return reason === "tooLarge" && width !== undefined && height !== undefined ? [dimensionsText(width, height)] : [];
}

/** The back end's own words for a failed row (ffmpeg's refusal, a full disk...), or null. */
export function failureMessage(facts: RowFacts, label: RowLabel): string | null {
  return label === "failed" && facts.result?.message ? facts.result.message : null;
}

/**
 * The report that "Copy error" puts on the clipboard: one line per failed row among `ids`, the
 * file's path, its caption's text and the message; empty when none failed.
 */
export function failureReport(state: ListState, ids: readonly string[], codeText: (code: string) => string): string {
  const lines: string[] = [];
  for (const id of ids) {
    const item = state.items.find((entry) => entry.id === id);
    if (!item) continue;
    const facts = rowFacts(state, item);
    const label = rowLabel(facts);
    if (label !== "failed") continue;
    const message = failureMessage(facts, label);
    lines.push(`${item.path}: ${codeText(rowReason(facts, label)!)}${message ? `: ${message}` : ""}`);
  }
  return lines.join("\n");
}

// Compare availability.

const FORMAT_BY_USUAL_EXTENSION = new Map<string, FileFormat>(
  FILE_FORMATS.map((format): [string, FileFormat] => [usualExtension(format), format]).filter(([ext]) => ext !== ""),
);

function outputKind(item: Item, plan: Plan | undefined, outputPath: string | undefined): FileKind | null {
  if (outputPath !== undefined) {
    const name = outputPath.slice(outputPath.lastIndexOf("/") + 1);
    const dot = name.lastIndexOf(".");
    const ext = dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
    if (ext === item.ext.toLowerCase()) return item.kind;
    const format = FORMAT_BY_USUAL_EXTENSION.get(ext);
    return format ? kindOfFormat(format) : null;
  }
  return plan?.engine === item.kind ? item.kind : null;
}

export function canCompare(item: Item, plan: Plan | undefined, result: Result | undefined): boolean {
  if (!item.supported) return false;
  if (result?.state === "done" && result.kept === "output") {
    const kind = outputKind(item, plan, result.outputPath);
    return kind === item.kind && (kind === "image" || kind === "video");
  }
  return item.kind === "image" && plan !== undefined && plan.engine === "image" && plan.action !== "skip";
}

// Row actions.

export type RowAction = "compare" | "reveal" | "restore" | "redo" | "remove";
export const ACTION_KEYS: Record<RowAction, string> = {
  compare: "action.compare", reveal: "action.reveal", restore: "action.restore", redo: "action.redo", remove: "action.remove",
};

export function canRedo(facts: RowFacts): boolean {
  const { status, item } = facts;
  if (status === "queued" || status === "running") return false;
  if (status === "idle" && !item.marker) return false;
  return item.supported;
}

const canRestore = (result: Result | undefined) => result?.backupId !== undefined && result.reason !== "restored";

/** The actions available for a set of rows, in the fixed order. */
export function availableActions(state: ListState, ids: readonly string[]): RowAction[] {
  const wanted = new Set(ids);
  const items = ids.length === 0 ? [] : state.items.filter((item) => wanted.has(item.id));
  return actionsForRows(items.map((item) => rowFacts(state, item)));
}

/** The actions available for rows whose facts are known. */
export function actionsForRows(rows: readonly RowFacts[]): RowAction[] {
  if (rows.length === 0) return [];
  const out: RowAction[] = [];
  if (rows.length === 1 && canCompare(rows[0]!.item, rows[0]!.plan, rows[0]!.result)) out.push("compare");
  out.push("reveal");
  if (rows.some((row) => canRestore(row.result))) out.push("restore");
  if (rows.some(canRedo)) out.push("redo");
  out.push("remove");
  return out;
}

/** The rows each action works on, for a set of rows. */
export function actionTargets(state: ListState, ids: readonly string[], action: RowAction): string[] {
  const listed = ids.filter((id) => state.items.some((item) => item.id === id));
  if (action === "restore") return listed.filter((id) => state.results[id]?.backupId !== undefined);
  if (action === "redo") {
    return listed.filter((id) => canRedo(rowFacts(state, state.items.find((item) => item.id === id)!)));
  }
  if (action === "reveal" || action === "compare") return listed.slice(0, 1);
  return listed;
}

/** Where reveal points for a row: its kept output, else the item itself. */
export function revealPath(item: Item, result: Result | undefined): string {
  return result?.kept === "output" && result.outputPath ? result.outputPath : item.path;
}

/** The columns that n hover buttons cover, as the data-covers value; null when none. */
export function coveredColumns(n: number): string | null {
  if (n <= 0) return null;
  const buttons = n * 28 + (n - 1) * 4 + 4;
  const spans: Array<[string, number, number]> = [];
  const stateStart = 0;
  const stateEnd = 88;
  const sizesStart = stateEnd + 12;
  const sizesEnd = sizesStart + 60;
  const tagsStart = sizesEnd + 12;
  spans.push(["state", stateStart, stateEnd], ["sizes", sizesStart, sizesEnd], ["tags", tagsStart, Infinity]);
  const covered = spans.filter(([, start]) => start < buttons).map(([name]) => name);
  return covered.length ? covered.join(" ") : null;
}

// Estimates.

function jpegCustomRatio(value: number): number | null {
  if (value < 85 || value > 90) return null;
  if (value <= 88) return 0.48 + ((value - 85) / 3) * (0.71 - 0.48);
  return 0.71 + ((value - 88) / 2) * (0.9 - 0.71);
}

/** The estimated output size of an image without a result, or null. */
export function estimateSize(item: Item, plan: Plan | undefined, recipe: Recipe | null, override: PatchObject | undefined): number | null {
  if (item.kind !== "image" || !item.supported || item.marker || !plan || plan.action === "skip" || !recipe) return null;
  if (plan.targetFormat !== item.format) return null;
  const effective = effectiveOf(recipe, override);
  const { quality } = effective;
  if (quality.targetBytes !== undefined || quality.mode === "lossless" || effective.image.maxEdge !== undefined) return null;
  let ratio: number | null = null;
  if (item.format === "jpeg") {
    if (quality.mode === "smart") ratio = 0.48;
    else if (quality.mode === "smaller") ratio = 0.23;
    else if (quality.mode === "custom" && quality.value !== undefined) ratio = jpegCustomRatio(quality.value);
  } else if (item.format === "png" && quality.mode === "smaller") ratio = 0.16;
  return ratio === null ? null : Math.max(1, Math.round(item.size * ratio));
}

export function effectiveOf(recipe: Recipe, override: PatchObject | undefined): Recipe {
  return override ? (mergePatch(recipe, override) as Recipe) : recipe;
}
