// The visible rows, the rows an action works on, and what keyboard remove selects next.

import type { Item } from "../ipc/records";
import { itemsForFilter, kindCounts, type ListState, type TypeFilter } from "../stores/list";

const FILTER_CHOICES: ReadonlyArray<[TypeFilter, "image" | "video" | "audio" | "document"]> = [
  ["images", "image"], ["video", "video"], ["audio", "audio"], ["documents", "document"],
];

const choicesCache = new WeakMap<readonly Item[], Array<{ value: TypeFilter; count: number }>>();

/** The filter choices shown with their counts; none unless two kinds are listed. */
export function filterChoices(state: ListState): Array<{ value: TypeFilter; count: number }> {
  let choices = choicesCache.get(state.items);
  if (!choices) choicesCache.set(state.items, (choices = computeChoices(state)));
  return choices;
}

function computeChoices(state: ListState): Array<{ value: TypeFilter; count: number }> {
  const counts = kindCounts(state);
  const present = FILTER_CHOICES.filter(([, kind]) => counts[kind] > 0);
  if (present.length < 2) return [];
  return [{ value: "all", count: counts.all }, ...present.map(([value, kind]) => ({ value, count: counts[kind] }))];
}

/** A stored filter without a choice counts as "all". */
export function effectiveFilter(state: ListState, filter: TypeFilter): TypeFilter {
  return filter === "all" || filterChoices(state).some((choice) => choice.value === filter) ? filter : "all";
}

export function visibleItems(state: ListState, filter: TypeFilter): Item[] {
  return itemsForFilter(state.items, effectiveFilter(state, filter));
}

/** Selected visible rows in order; without a selection, the focused visible row; else none. */
export function targetRows(visibleIds: readonly string[], selected: ReadonlySet<string>, focusedId: string | null): string[] {
  const chosen = visibleIds.filter((id) => selected.has(id));
  if (chosen.length > 0) return chosen;
  if (selected.size === 0 && focusedId !== null && visibleIds.includes(focusedId)) return [focusedId];
  return [];
}

/** After removing rows: the first survivor after the last removed row, else the nearest before the first. */
export function selectionAfterRemove(visibleIds: readonly string[], removed: readonly string[]): string | null {
  const gone = new Set(removed);
  const positions = visibleIds.map((id, index) => (gone.has(id) ? index : -1)).filter((index) => index >= 0);
  if (positions.length === 0) return null;
  const last = positions[positions.length - 1]!;
  for (let i = last + 1; i < visibleIds.length; i += 1) if (!gone.has(visibleIds[i]!)) return visibleIds[i]!;
  for (let i = positions[0]! - 1; i >= 0; i -= 1) if (!gone.has(visibleIds[i]!)) return visibleIds[i]!;
  return null;
}
