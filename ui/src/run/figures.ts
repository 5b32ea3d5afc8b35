// Run figures derived from the list: the header's phase, finished totals, the status-bar
// estimate and the run summary.

import type { NotifyTexts } from "../bridge/commands";
import { savedPercent, sizeText } from "../i18n/format";
import { fill } from "../i18n/translate";
import type { QueueState } from "../ipc/records";
import { isBusy, itemStatus, startableIds, type ListState } from "../stores/list";
import { estimateSize } from "../list/rows";
import { createStore } from "zustand/vanilla";
import type { ListStore } from "../stores/list";

export interface FinishedTotals {
  count: number;
  before: number;
  after: number;
}

export function finishedTotals(state: ListState): FinishedTotals {
  const totals = { count: 0, before: 0, after: 0 };
  for (const item of state.items) {
    const result = state.results[item.id];
    if (result?.state !== "done") continue;
    totals.count += 1;
    totals.before += result.originalSize;
    totals.after += result.kept === "output" ? (result.outputSize ?? result.originalSize) : result.originalSize;
  }
  return totals;
}

export type Phase =
  | { phase: "empty" }
  | { phase: "running"; bytes: number; done: number; total: number; etaMs: number | undefined }
  | { phase: "finished"; before: number; after: number }
  | { phase: "listed"; files: number; bytes: number };

export function summaryPhase(state: ListState): Phase {
  if (state.items.length === 0) return { phase: "empty" };
  if (isBusy(state)) {
    const q = state.queue;
    return {
      phase: "running", bytes: Math.max(0, q.bytesBefore - q.bytesAfter), done: q.done + q.failed + q.skipped + q.cancelled,
      total: q.total, etaMs: q.etaMs,
    };
  }
  const totals = finishedTotals(state);
  if (totals.count > 0 && state.items.every((item) => itemStatus(state, item.id) !== "idle")) {
    return { phase: "finished", before: totals.before, after: totals.after };
  }
  const startable = startableIds(state);
  const ids = new Set(startable.length > 0 ? startable : state.items.map((item) => item.id));
  const chosen = state.items.filter((item) => ids.has(item.id));
  return { phase: "listed", files: chosen.length, bytes: chosen.reduce((sum, item) => sum + item.size, 0) };
}

/** The status bar's estimated saving in percent, or null. */
export function estimatedSaving(state: ListState): number | null {
  const startable = new Set(startableIds(state));
  const chosen = state.items.filter(
    (item) => startable.has(item.id) && item.supported && state.plans[item.id]?.action !== "skip",
  );
  if (chosen.length === 0) return null;
  let before = 0;
  let after = 0;
  for (const item of chosen) {
    const estimate = estimateSize(item, state.plans[item.id], state.recipe, state.overrides[item.id]);
    if (estimate === null) return null;
    before += item.size;
    after += estimate;
  }
  return before > 0 ? savedPercent(before, after) : null;
}

/** The end-of-run text for screen readers, or null when there is nothing to say. */
export function runSummary(queue: QueueState, texts: NotifyTexts): string | null {
  const n = queue.done + queue.failed + queue.skipped;
  if (n === 0) return null;
  const files = n === 1 ? texts.fileOne : fill(texts.files, { n });
  if (queue.failed > 0) return fill(texts.failed, { files, n, failed: queue.failed });
  const saved = sizeText(Math.max(0, queue.bytesBefore - queue.bytesAfter));
  const p = `${Math.max(0, savedPercent(queue.bytesBefore, queue.bytesAfter))}%`;
  return fill(texts.saved, { files, n, saved, p });
}

export interface RunFigures {
  count: number;
  queue: QueueState;
  busy: boolean;
  startable: number;
  phase: Phase;
  totals: FinishedTotals;
  estimate: number | null;
}

const cache = new WeakMap<ListState, RunFigures>();

/**
 * Every run figure of one list state, computed once per state whatever asks for it, in one walk
 * of the list (it runs on every frame in which a big add lands or a run moves): the same values
 * as summaryPhase, finishedTotals and estimatedSaving.
 */
export function runFigures(state: ListState): RunFigures {
  const cached = cache.get(state);
  if (cached) return cached;
  const busy = isBusy(state);
  const totals: FinishedTotals = { count: 0, before: 0, after: 0 };
  let startable = 0;
  let startableBytes = 0;
  let allBytes = 0;
  let idle = false;
  // The estimate's sums over startable supported rows that are not skipped; null once one has none.
  let estimateBefore = 0;
  let estimateAfter = 0;
  let estimable = true;
  let estimated = 0;
  for (const item of state.items) {
    allBytes += item.size;
    const pending = state.pending[item.id] === true;
    const result = state.results[item.id];
    if (result?.state === "done") {
      totals.count += 1;
      totals.before += result.originalSize;
      totals.after += result.kept === "output" ? (result.outputSize ?? result.originalSize) : result.originalSize;
    }
    if (!pending && !result) idle = true;
    if (pending || (result && result.state !== "failed" && result.state !== "cancelled")) continue;
    startable += 1;
    startableBytes += item.size;
    if (busy || !estimable || !item.supported) continue;
    const plan = state.plans[item.id];
    if (plan?.action === "skip") continue;
    const estimate = estimateSize(item, plan, state.recipe, state.overrides[item.id]);
    if (estimate === null) estimable = false;
    else {
      estimated += 1;
      estimateBefore += item.size;
      estimateAfter += estimate;
    }
  }
  let phase: Phase;
  if (state.items.length === 0) phase = { phase: "empty" };
  else if (busy) {
    const q = state.queue;
    phase = {
      phase: "running", bytes: Math.max(0, q.bytesBefore - q.bytesAfter), done: q.done + q.failed + q.skipped + q.cancelled,
      total: q.total, etaMs: q.etaMs,
    };
  } else if (totals.count > 0 && !idle) phase = { phase: "finished", before: totals.before, after: totals.after };
  else phase = startable > 0 ? { phase: "listed", files: startable, bytes: startableBytes } : { phase: "listed", files: state.items.length, bytes: allBytes };
  const figures: RunFigures = {
    count: state.items.length,
    queue: state.queue,
    busy,
    startable,
    phase,
    totals,
    // Shown only beside a listed summary.
    estimate: phase.phase === "listed" && estimable && estimated > 0 && estimateBefore > 0 ? savedPercent(estimateBefore, estimateAfter) : null,
  };
  cache.set(state, figures);
  return figures;
}

/**
 * The run figures as the screens show them, recomputed at most once a frame: a run can deliver
 * thousands of events in one turn, and each figure walks the whole list.
 */
export const figuresStore = createStore<RunFigures>()(() => runFigures(emptyListState()));

function emptyListState(): ListState {
  return {
    ready: false, items: [], plans: {}, results: {}, progress: {}, pending: {},
    queue: { running: 0, queued: 0, total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0, bytesBefore: 0, bytesAfter: 0, fraction: 0 },
    recipe: null, overrides: {}, scanning: null, scanNote: null, error: null,
  };
}

/**
 * Keeps figuresStore following the list, once for the list changes of a task and in the same
 * frame as they: a frame later the header would be drawn apart from the rows, each drawing
 * composited anew (without a GPU some 20 ms of processor time). Returns the stop function.
 */
export function followRunFigures(list: ListStore): () => void {
  let scheduled = false;
  let stopped = false;
  // The state as it is: run events still waiting for their frame land then, with another update.
  const update = () => {
    scheduled = false;
    if (!stopped) figuresStore.setState(runFigures(list.store.getState()), true);
  };
  update();
  const unsubscribe = list.store.subscribe(() => {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(update);
  });
  return () => {
    stopped = true;
    unsubscribe();
  };
}
