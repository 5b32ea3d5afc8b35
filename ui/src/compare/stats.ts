// The figures that the status bar shows while the compare page is open.

import { createStore } from "zustand/vanilla";
import type { FileFormat, Score } from "../ipc/records";

export interface CompareStats {
  size: number | null;
  format: FileFormat | null;
  score: Score | null;
  preview: boolean;
}

export const emptyStats = (): CompareStats => ({ size: null, format: null, score: null, preview: false });

export const compareStatsStore = createStore<CompareStats>()(emptyStats);

/** Replaces the figures only when something shown changes. */
export function setCompareStats(next: CompareStats): void {
  const current = compareStatsStore.getState();
  const same =
    current.size === next.size && current.format === next.format && current.preview === next.preview &&
    current.score?.value === next.score?.value && current.score?.metric === next.score?.metric;
  if (!same) compareStatsStore.setState(next, true);
}

export const clearCompareStats = () => setCompareStats(emptyStats());
