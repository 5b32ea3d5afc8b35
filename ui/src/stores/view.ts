// Which page is visible, the type filter and whether the options panel is open.

import { createStore, type StoreApi } from "zustand/vanilla";
import type { TypeFilter } from "./list";

export type ViewName = "compress" | "settings" | "compare";

export interface ViewState {
  view: ViewName;
  compareId: string | null;
  filter: TypeFilter;
  optionsOpen: boolean;
}

const initialView = (): ViewState => ({ view: "compress", compareId: null, filter: "all", optionsOpen: true });

export interface ViewStore {
  store: StoreApi<ViewState>;
  get(): ViewState;
  openSettings(): void;
  closeSettings(): void;
  openCompare(id: string): void;
  closeCompare(): void;
  toggleSettings(): void;
  setFilter(filter: TypeFilter): void;
  setOptionsOpen(open: boolean): void;
  toggleOptions(): void;
  reset(): void;
}

export function createViewStore(): ViewStore {
  const store = createStore<ViewState>()(initialView);
  const get = store.getState;
  const set = store.setState;
  const view: ViewStore = {
    store,
    get,
    openSettings() {
      if (get().view !== "settings") set({ view: "settings", compareId: null });
    },
    closeSettings() {
      if (get().view === "settings") set({ view: "compress" });
    },
    openCompare(id) {
      if (get().view !== "settings") set({ view: "compare", compareId: id });
    },
    closeCompare() {
      if (get().view === "compare") set({ view: "compress", compareId: null });
    },
    toggleSettings() {
      if (get().view === "settings") view.closeSettings();
      else view.openSettings();
    },
    setFilter(filter) {
      if (get().filter !== filter) set({ filter });
    },
    setOptionsOpen(open) {
      if (get().optionsOpen !== open) set({ optionsOpen: open });
    },
    toggleOptions() {
      set({ optionsOpen: !get().optionsOpen });
    },
    reset() {
      set(initialView());
    },
  };
  return view;
}

/** Opens and closes a page and gives the keyboard focus back to where it was. */
export function focusReturningPage(open: () => void, close: () => void, isOpen: () => boolean, pageSelector: string) {
  let remembered: HTMLElement | null = null;
  const openPage = () => {
    if (isOpen()) return;
    const focused = typeof document !== "undefined" ? (document.activeElement as HTMLElement | null) : null;
    remembered = focused && focused !== document.body ? focused : null;
    open();
  };
  const closePage = () => {
    if (!isOpen()) return;
    close();
    const target = remembered;
    remembered = null;
    if (!target || typeof requestAnimationFrame === "undefined") return;
    requestAnimationFrame(() => {
      if (target.isConnected && !target.closest(pageSelector)) target.focus({ preventScroll: true });
    });
  };
  return { open: openPage, close: closePage, toggle: () => (isOpen() ? closePage() : openPage()) };
}
