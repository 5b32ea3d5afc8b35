// The one visible toast.

import { createStore, type StoreApi } from "zustand/vanilla";

export const TOAST_MS = 5000;

export interface ToastInput {
  message: string;
  durationMs?: number;
}
export interface Toast extends ToastInput {
  id: number;
}

export interface ToastState {
  current: Toast | null;
}

export interface ToastStore {
  store: StoreApi<ToastState>;
  get(): ToastState;
  show(toast: ToastInput): number;
  dismiss(id: number): void;
}

export function createToastStore(): ToastStore {
  const store = createStore<ToastState>()(() => ({ current: null }));
  let nextId = 1;
  return {
    store,
    get: store.getState,
    show(toast) {
      const id = nextId++;
      store.setState({ current: { ...toast, id } });
      return id;
    },
    dismiss(id) {
      if (store.getState().current?.id === id) store.setState({ current: null });
    },
  };
}
