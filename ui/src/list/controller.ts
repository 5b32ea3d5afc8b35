// The list's runtime ties: the visible rows as last rendered, scrolling, focus, and row actions.

import { app } from "../stores/app";
import { isBusy } from "../stores/list";
import { actionTargets, canCompare, revealPath, type RowAction } from "./rows";
import { selectionAfterRemove, targetRows } from "./targets";

interface ListView {
  scrollToIndex(index: number): void;
  element(): HTMLElement | null;
  scrollToNew(id: string): void;
}

let visibleIds: string[] = [];
let view: ListView | null = null;

function focusedRowId(): string | null {
  if (typeof document === "undefined") return null;
  const row = (document.activeElement as HTMLElement | null)?.closest?.(".qm-row[data-id]") as HTMLElement | null;
  return row?.dataset.id ?? null;
}

function focusRow(id: string): void {
  const index = visibleIds.indexOf(id);
  if (index < 0 || !view) return;
  view.scrollToIndex(index);
  requestAnimationFrame(() => {
    const row = view?.element()?.querySelector<HTMLElement>(`.qm-row[data-id="${CSS.escape(id)}"]`);
    row?.focus({ preventScroll: true });
  });
}

/** Opens the compare page for an item, selecting it first as a plain click would. */
export function openComparePage(id: string): void {
  const { view: views, list, selection } = app();
  const state = views.get();
  if (state.view === "settings") return;
  const listState = list.get();
  const item = listState.items.find((entry) => entry.id === id);
  if (!item || !canCompare(item, listState.plans[id], listState.results[id])) return;
  if (state.view === "compare") {
    views.openCompare(id);
    return;
  }
  if (!selection.get().selected.has(id)) selection.click(id, visibleIds);
  comparePage.open(id);
}

/** Remembers the focus when the compare page opens and gives it back when it closes. */
export const comparePage = (() => {
  let remembered: HTMLElement | null = null;
  return {
    open(id: string) {
      const focused = typeof document !== "undefined" ? (document.activeElement as HTMLElement | null) : null;
      remembered = focused && focused !== document.body ? focused : null;
      app().view.openCompare(id);
    },
    close() {
      if (app().view.get().view !== "compare") return;
      const id = app().view.get().compareId;
      app().view.closeCompare();
      const target = remembered;
      remembered = null;
      requestAnimationFrame(() => {
        if (target?.isConnected && !target.closest(".qm-cmp")) {
          target.focus({ preventScroll: true });
          return;
        }
        if (id === null) return;
        const row = document.querySelector<HTMLElement>(`.qm-list .qm-row[data-id="${CSS.escape(id)}"]`);
        row?.focus({ preventScroll: true });
      });
    },
  };
})();

export const listController = {
  setVisible(ids: string[]) {
    visibleIds = ids;
  },
  visible: () => visibleIds,
  attach(next: ListView) {
    view = next;
  },
  scrollToNew(id: string) {
    view?.scrollToNew(id);
  },
  targets(): string[] {
    return targetRows(visibleIds, app().selection.get().selected, focusedRowId());
  },
  move(delta: number, extend: boolean) {
    app().selection.move(delta, visibleIds, extend);
    const active = app().selection.get().active;
    if (active) focusRow(active);
  },
  runRowAction(action: RowAction, ids: string[]) {
    const { list, actions } = app();
    const state = list.get();
    const rows = actionTargets(state, ids, action);
    switch (action) {
      case "compare":
        if (rows[0]) openComparePage(rows[0]);
        return;
      case "reveal": {
        const item = state.items.find((entry) => entry.id === rows[0]);
        if (item) void actions.revealItem(revealPath(item, state.results[item.id]));
        return;
      }
      case "restore":
        void actions.restoreItems(rows);
        return;
      case "redo":
        void actions.redoItems(rows);
        return;
      case "remove":
        void actions.removeItems(rows);
    }
  },
  async keyboardRemove() {
    const rows = listController.targets();
    if (rows.length === 0) return;
    const before = [...visibleIds];
    const next = selectionAfterRemove(before, rows);
    await app().actions.removeItems(rows);
    const selection = app().selection;
    if (next !== null && app().list.get().items.some((item) => item.id === next)) {
      selection.click(next, before.filter((id) => !rows.includes(id)));
      focusRow(next);
    } else {
      selection.clear();
    }
  },
  busy: () => isBusy(app().list.get()),
};
