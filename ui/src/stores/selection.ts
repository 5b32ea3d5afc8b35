// The selected rows, worked on the ids as displayed (filtered and in order).

import { createStore, type StoreApi } from "zustand/vanilla";

export interface SelectionState {
  selected: ReadonlySet<string>;
  anchor: string | null;
  active: string | null;
}

export interface ClickModifiers {
  toggle?: boolean;
  shift?: boolean;
}

const emptySelection = (): SelectionState => ({ selected: new Set(), anchor: null, active: null });

export interface SelectionStore {
  store: StoreApi<SelectionState>;
  get(): SelectionState;
  click(id: string, displayed: readonly string[], modifiers?: ClickModifiers): void;
  selectAll(displayed: readonly string[]): void;
  move(delta: number, displayed: readonly string[], extend?: boolean): void;
  prune(displayed: readonly string[]): void;
  selectedInOrder(displayed: readonly string[]): string[];
  clear(): void;
}

function range(displayed: readonly string[], from: string, to: string): string[] {
  const a = displayed.indexOf(from);
  const b = displayed.indexOf(to);
  if (a < 0 || b < 0) return [to];
  return displayed.slice(Math.min(a, b), Math.max(a, b) + 1);
}

export function createSelectionStore(): SelectionStore {
  const store = createStore<SelectionState>()(emptySelection);
  const get = store.getState;
  const set = store.setState;

  return {
    store,
    get,

    click(id, displayed, modifiers = {}) {
      const state = get();
      if (modifiers.shift) {
        const anchor = state.anchor !== null && displayed.includes(state.anchor) ? state.anchor : id;
        const span = range(displayed, anchor, id);
        const selected = modifiers.toggle ? new Set([...state.selected, ...span]) : new Set(span);
        set({ selected, anchor, active: id });
        return;
      }
      if (modifiers.toggle) {
        const selected = new Set(state.selected);
        if (selected.has(id)) selected.delete(id);
        else selected.add(id);
        set({ selected, anchor: id, active: id });
        return;
      }
      set({ selected: new Set([id]), anchor: id, active: id });
    },

    selectAll(displayed) {
      if (displayed.length === 0) {
        set(emptySelection());
        return;
      }
      const state = get();
      const first = displayed[0]!;
      const activeShown = state.active !== null && displayed.includes(state.active);
      const anchorShown = state.anchor !== null && displayed.includes(state.anchor);
      set({
        selected: new Set(displayed),
        active: activeShown ? state.active : first,
        anchor: anchorShown ? state.anchor : first,
      });
    },

    move(delta, displayed, extend = false) {
      if (displayed.length === 0) {
        set(emptySelection());
        return;
      }
      const state = get();
      const at = state.active === null ? -1 : displayed.indexOf(state.active);
      let target: string;
      if (at < 0) {
        target = delta > 0 ? displayed[0]! : displayed[displayed.length - 1]!;
      } else {
        const index = Math.min(displayed.length - 1, Math.max(0, at + delta));
        target = displayed[index]!;
      }
      if (extend && state.anchor !== null && displayed.includes(state.anchor)) {
        set({ selected: new Set(range(displayed, state.anchor, target)), active: target });
      } else {
        set({ selected: new Set([target]), anchor: target, active: target });
      }
    },

    prune(displayed) {
      const state = get();
      const shown = new Set(displayed);
      const selected = [...state.selected].filter((id) => shown.has(id));
      const anchor = state.anchor !== null && shown.has(state.anchor) ? state.anchor : null;
      const active = state.active !== null && shown.has(state.active) ? state.active : null;
      if (selected.length === state.selected.size && anchor === state.anchor && active === state.active) return;
      set({ selected: new Set(selected), anchor, active });
    },

    selectedInOrder(displayed) {
      const { selected } = get();
      return displayed.filter((id) => selected.has(id));
    },

    clear() {
      set(emptySelection());
    },
  };
}
