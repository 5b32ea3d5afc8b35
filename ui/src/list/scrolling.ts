// Whether the list is scrolling: rows that arrive meanwhile wait to load their pictures until it
// rests, so a fast scroll only mounts text and glyphs.

import { useSyncExternalStore } from "react";

/** How long the list must stay still before waiting pictures load. */
export const REST_MS = 150;

let moving = false;
let timer: ReturnType<typeof setTimeout> | undefined;
const listeners = new Set<() => void>();

function emit(): void {
  for (const listener of listeners) listener();
}

function rest(): void {
  timer = undefined;
  moving = false;
  emit();
}

/** Called on every scroll of the list. */
export function noteScroll(): void {
  if (timer !== undefined) clearTimeout(timer);
  timer = setTimeout(rest, REST_MS);
  if (!moving) {
    moving = true;
    emit();
  }
}

export function isScrolling(): boolean {
  return moving;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useScrolling(): boolean {
  return useSyncExternalStore(subscribe, isScrolling, () => false);
}
