// Modal bookkeeping: while a dialog is open the application root is inert and the page's
// shortcuts are suppressed. Each opening raises both once; its release lowers both once.

import { createStore } from "zustand/vanilla";
import { suppressShortcuts } from "../controls/keyboard";

export const inertStore = createStore<{ count: number }>()(() => ({ count: 0 }));

export function openModal(): () => void {
  const release = suppressShortcuts();
  inertStore.setState({ count: inertStore.getState().count + 1 });
  let closed = false;
  return () => {
    if (closed) return;
    closed = true;
    release();
    inertStore.setState({ count: inertStore.getState().count - 1 });
  };
}
