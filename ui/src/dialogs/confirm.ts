// The one confirmation request: a second ask while one is open shares its answer.

import { createStore } from "zustand/vanilla";
import type { ConfirmRequest } from "../stores/settingChoices";

export interface OpenRequest extends ConfirmRequest {
  id: number;
  answer: Promise<boolean>;
}

export const confirmStore = createStore<{ request: OpenRequest | null }>()(() => ({ request: null }));

let nextId = 1;
let settle: ((yes: boolean) => void) | null = null;

export function ask(request: ConfirmRequest): Promise<boolean> {
  const open = confirmStore.getState().request;
  if (open) return open.answer;
  let resolve: (yes: boolean) => void = () => {};
  const answer = new Promise<boolean>((done) => (resolve = done));
  const made: OpenRequest = { ...request, id: nextId++, answer };
  settle = resolve;
  confirmStore.setState({ request: made });
  return answer;
}

/** Answers the request `id`: it is cleared first (if still current), then settled. */
export function answer(id: number, yes: boolean): void {
  if (confirmStore.getState().request?.id !== id) return;
  const resolve = settle;
  settle = null;
  confirmStore.setState({ request: null });
  resolve?.(yes);
}
