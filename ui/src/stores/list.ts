// The file list as the back end holds it, plus what this page knows of the run in progress.
// Operations never throw: a failure is kept in `error` until an action reports it.

import { createStore, type StoreApi } from "zustand/vanilla";
import { BackendError, toBackendError, type Backend } from "../backend/types";
import type {
  FileKind,
  Item,
  JobProgress,
  PatchObject,
  Plan,
  QueueState,
  Recipe,
  Result,
} from "../ipc/records";

export interface ListState {
  ready: boolean;
  items: Item[];
  plans: Record<string, Plan>;
  results: Record<string, Result>;
  progress: Record<string, JobProgress>;
  pending: Record<string, true>;
  queue: QueueState;
  recipe: Recipe | null;
  overrides: Record<string, PatchObject>;
  scanning: number | null;
  /** Why the last add's scan ended early, kept until the next add begins. */
  scanNote: ScanNote | null;
  error: BackendError | null;
}

export interface ScanNote {
  note: string;
  message: string;
  found: number;
}

export function emptyQueue(): QueueState {
  return {
    running: 0, queued: 0, total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0,
    bytesBefore: 0, bytesAfter: 0, fraction: 0,
  };
}

export function initialListState(): ListState {
  return {
    ready: false,
    items: [],
    plans: {},
    results: {},
    progress: {},
    pending: {},
    queue: emptyQueue(),
    recipe: null,
    overrides: {},
    scanning: null,
    scanNote: null,
    error: null,
  };
}

// Derived values.

export type ItemStatus = "running" | "queued" | "idle" | Result["state"];

export function itemStatus(state: ListState, id: string): ItemStatus {
  if (state.pending[id]) return state.progress[id] ? "running" : "queued";
  return state.results[id]?.state ?? "idle";
}

export function isBusy(state: ListState): boolean {
  return state.queue.running + state.queue.queued > 0 || Object.keys(state.pending).length > 0;
}

/** Ids not pending whose result is absent, failed or cancelled; all listed items without ids. */
export function startableIds(state: ListState, ids?: string[]): string[] {
  const from = ids ?? state.items.map((item) => item.id);
  return from.filter((id) => {
    if (state.pending[id]) return false;
    const result = state.results[id];
    return !result || result.state === "failed" || result.state === "cancelled";
  });
}

export type TypeFilter = "all" | "images" | "video" | "audio" | "documents";

export const FILTER_KINDS: Record<Exclude<TypeFilter, "all">, FileKind> = {
  images: "image",
  video: "video",
  audio: "audio",
  documents: "document",
};

export function kindCounts(state: ListState): Record<"all" | "image" | "video" | "audio" | "document", number> {
  const counts = { all: state.items.length, image: 0, video: 0, audio: 0, document: 0 };
  for (const item of state.items) if (item.kind !== "other") counts[item.kind] += 1;
  return counts;
}

export function itemsForFilter(items: Item[], filter: TypeFilter): Item[] {
  return filter === "all" ? items : items.filter((item) => item.kind === FILTER_KINDS[filter]);
}

// The store.

const byId = <T extends { id: string }>(list: T[]) => Object.fromEntries(list.map((entry) => [entry.id, entry]));

function omit<T>(map: Record<string, T>, ids: Iterable<string>): Record<string, T> {
  const copy = { ...map };
  for (const id of ids) delete copy[id];
  return copy;
}

function keep<T>(map: Record<string, T>, listed: Set<string>): Record<string, T> {
  return Object.fromEntries(Object.entries(map).filter(([id]) => listed.has(id)));
}

export interface ListStore {
  store: StoreApi<ListState>;
  get(): ListState;
  init(): Promise<void>;
  dispose(): void;
  refresh(): Promise<void>;
  add(paths: string[]): Promise<Item[] | undefined>;
  addWith(call: () => Promise<Item[]>): Promise<Item[] | undefined>;
  remove(ids: string[]): Promise<void>;
  clear(): Promise<void>;
  setRecipe(patch: PatchObject): Promise<Recipe | undefined>;
  setOverride(ids: string[], patch: PatchObject | null): Promise<Plan[] | undefined>;
  start(ids?: string[]): Promise<void>;
  stop(ids?: string[]): Promise<void>;
  redo(ids: string[]): Promise<void>;
  restore(ids: string[]): Promise<Result[] | undefined>;
  clearError(): void;
}

export function createListStore(backend: Backend): ListStore {
  const store = createStore<ListState>()(() => initialListState());
  const get = store.getState;
  const set = store.setState;
  let unsubscribers: Array<() => void> = [];
  // Recipe and override changes on their way to the back end. A run started after one waits
  // for it (Control+Enter in an option's field commits the field, then starts), so the run
  // uses what the user set.
  let changing: Promise<unknown> = Promise.resolve();
  function sending<T>(call: () => Promise<T>): () => Promise<T> {
    return () => {
      const sent = call();
      changing = Promise.allSettled([changing, sent]);
      return sent;
    };
  }

  /** Runs a back-end call; a failure is kept in `error` and gives undefined. */
  async function guarded<T>(call: () => Promise<T>): Promise<{ value: T } | undefined> {
    try {
      return { value: await call() };
    } catch (error) {
      set({ error: toBackendError(error) });
      return undefined;
    }
  }

  function subscribe(): void {
    unsubscribers.push(
      backend.on("job-progress", (payload) => {
        const state = get();
        if (!state.items.some((item) => item.id === payload.id)) return;
        set({
          progress: { ...state.progress, [payload.id]: payload },
          pending: state.pending[payload.id] ? state.pending : { ...state.pending, [payload.id]: true },
        });
      }),
      backend.on("job-done", (payload) => {
        const state = get();
        const listed = state.items.some((item) => item.id === payload.id);
        set({
          results: listed ? { ...state.results, [payload.id]: payload } : state.results,
          progress: omit(state.progress, [payload.id]),
          pending: omit(state.pending, [payload.id]),
        });
      }),
      backend.on("queue-state", (payload) => set({ queue: payload })),
      backend.on("scan-progress", (payload) =>
        set(
          payload.note === undefined
            ? { scanning: payload.found }
            : { scanning: payload.found, scanNote: { note: payload.note, message: payload.message ?? "", found: payload.found } },
        ),
      ),
    );
  }

  function dispose(): void {
    for (const unsubscribe of unsubscribers) unsubscribe();
    unsubscribers = [];
  }

  async function refresh(): Promise<void> {
    const reply = await guarded(() => backend.itemsList());
    if (!reply) return;
    const { items, plans, results, overrides } = reply.value;
    const listed = new Set(items.map((item) => item.id));
    const state = get();
    set({
      items,
      plans: byId(plans),
      overrides: Object.fromEntries(overrides.map((entry) => [entry.id, entry.patch])),
      results: { ...keep(state.results, listed), ...byId(results.filter((result) => listed.has(result.id))) },
      progress: keep(state.progress, listed),
      pending: keep(state.pending, listed),
    });
  }

  async function addWith(call: () => Promise<Item[]>): Promise<Item[] | undefined> {
    set({ scanning: null, scanNote: null, error: null });
    const reply = await guarded(call);
    set({ scanning: null });
    if (!reply) return undefined;
    if (reply.value.length > 0) await refresh();
    return reply.value;
  }

  /** Marks ids pending and drops their results; answers the run call, or unmarks on failure. */
  async function run(marked: string[], call: () => Promise<QueueState>): Promise<void> {
    const state = get();
    const pending = { ...state.pending };
    for (const id of marked) pending[id] = true;
    set({ pending, results: omit(state.results, marked), error: null });
    await changing;
    const reply = await guarded(call);
    if (reply) set({ queue: reply.value });
    else set({ pending: omit(get().pending, marked) });
  }

  return {
    store,
    get,

    async init() {
      dispose();
      subscribe();
      const reply = await guarded(() => Promise.all([backend.recipeGet(), backend.queueState()]));
      if (reply) {
        const [recipe, queue] = reply.value;
        set({ recipe, queue });
        await refresh();
      }
      set({ ready: true });
    },

    dispose,
    refresh,
    add: (paths) => addWith(() => backend.itemsAdd(paths)),
    addWith,

    async remove(ids) {
      if (await guarded(() => backend.itemsRemove(ids))) await refresh();
    },

    async clear() {
      if (!(await guarded(() => backend.itemsClear()))) return;
      set({ items: [], plans: {}, results: {}, progress: {}, pending: {}, overrides: {} });
    },

    async setRecipe(patch) {
      const reply = await guarded(sending(() => backend.recipeSet(patch)));
      if (!reply) return undefined;
      set({ recipe: reply.value.recipe, plans: byId(reply.value.plans), error: null });
      return reply.value.recipe;
    },

    async setOverride(ids, patch) {
      const reply = await guarded(sending(() => backend.overrideSet(ids, patch)));
      if (!reply) return undefined;
      set({ error: null });
      await refresh();
      return reply.value;
    },

    start: (ids) => run(startableIds(get(), ids), () => backend.start(ids)),

    async stop(ids) {
      const reply = await guarded(() => backend.stop(ids));
      if (reply) set({ queue: reply.value });
    },

    redo: (ids) => run(ids.filter((id) => !get().pending[id]), () => backend.redo(ids)),

    async restore(ids) {
      const reply = await guarded(() => backend.restore(ids));
      if (!reply) return undefined;
      const restored = reply.value.filter((result) => result.state !== "failed");
      set({ results: { ...get().results, ...byId(restored) } });
      await refresh();
      return reply.value;
    },

    clearError: () => set({ error: null }),
  };
}

/** Resolves at once when the list is not busy, else when it next stops being busy. */
export function waitUntilIdle(list: ListStore): Promise<void> {
  if (!isBusy(list.get())) return Promise.resolve();
  return new Promise((resolve) => {
    const unsubscribe = list.store.subscribe((state) => {
      if (!isBusy(state)) {
        unsubscribe();
        resolve();
      }
    });
  });
}
