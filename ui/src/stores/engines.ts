// The external-tool report, fetched once per back end.

import { createStore, type StoreApi } from "zustand/vanilla";
import type { Backend } from "../backend/types";
import type { EngineInfo } from "../ipc/records";

export interface EnginesState {
  list: EngineInfo[] | null;
}

export interface EnginesStore {
  store: StoreApi<EnginesState>;
  get(): EnginesState;
  /** The list; a failed fetch answers and keeps an empty list. */
  fetch(force?: boolean): Promise<EngineInfo[]>;
}

export function createEnginesStore(backend: Backend): EnginesStore {
  const store = createStore<EnginesState>()(() => ({ list: null }));
  let fetching: Promise<EngineInfo[]> | null = null;
  return {
    store,
    get: store.getState,
    fetch(force = false) {
      if (!fetching || force) {
        fetching = backend.enginesInfo().then(
          (list) => list,
          () => [],
        ).then((list) => {
          store.setState({ list });
          return list;
        });
      }
      return fetching;
    },
  };
}
