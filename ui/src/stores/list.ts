// The file list as the back end holds it, plus what this page knows of the run in progress.
// Operations never throw: a failure is kept in `error` until an action reports it.

import { createStore, type StoreApi } from "zustand/vanilla";
import { BackendError, toBackendError, type Backend } from "../backend/types";
import { mergePatch } from "../ipc/mergePatch";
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

const listedIds = new WeakMap<Item[], Set<string>>();

/** The ids of a list of items, made once per list. */
export function idsOf(items: Item[]): Set<string> {
  let ids = listedIds.get(items);
  if (!ids) {
    ids = new Set();
    for (const item of items) ids.add(item.id);
    listedIds.set(items, ids);
  }
  return ids;
}

/** `items` with `fresh` put in at `at`, its ids made from `items`' own with the fresh ones added. */
function insertItems(items: Item[], at: number, fresh: Item[]): Item[] {
  const out = at >= items.length ? items.concat(fresh) : items.slice(0, at).concat(fresh, items.slice(at));
  const ids = new Set(idsOf(items));
  for (const item of fresh) ids.add(item.id);
  listedIds.set(out, ids);
  return out;
}

const pendingCounts = new WeakMap<Record<string, true>, number>();

function pendingCount(pending: Record<string, true>): number {
  let n = pendingCounts.get(pending);
  if (n === undefined) {
    n = Object.keys(pending).length;
    pendingCounts.set(pending, n);
  }
  return n;
}

export function isBusy(state: ListState): boolean {
  return state.queue.running + state.queue.queued > 0 || pendingCount(state.pending) > 0;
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

/** Whether two JSON values are equal. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    return a.every((value, index) => sameJson(value, b[index]));
  }
  if (Array.isArray(b)) return false;
  const aKeys = Object.keys(a);
  if (aKeys.length !== Object.keys(b).length) return false;
  const bRecord = b as Record<string, unknown>;
  const aRecord = a as Record<string, unknown>;
  return aKeys.every((key) => key in bRecord && sameJson(aRecord[key], bRecord[key]));
}

/** `next` (changed in place) with the entries equal to `previous`'s under the same id taken from `previous`; `previous` itself when nothing changed. */
export function shareMap<T>(previous: Record<string, T>, next: Record<string, T>): Record<string, T> {
  let changed = false;
  let count = 0;
  for (const id in next) {
    count += 1;
    const old = previous[id];
    if (old !== undefined && sameJson(old, next[id])) next[id] = old;
    else changed = true;
  }
  return changed || Object.keys(previous).length !== count ? next : previous;
}

/** `next` with the items equal to `previous`'s taken from `previous`; `previous` itself when nothing changed. */
export function shareItems(previous: Item[], next: Item[]): Item[] {
  const old = new Map(previous.map((item) => [item.id, item]));
  let changed = previous.length !== next.length;
  const out = next.map((item, index) => {
    const kept = old.get(item.id);
    if (kept && sameJson(kept, item)) {
      if (previous[index] !== kept) changed = true;
      return kept;
    }
    changed = true;
    return item;
  });
  return changed ? out : previous;
}

/** Rows a big add shows in each frame while they land. */
export const LANDING_BATCH = 250;
/**
 * An add's rows wait for more to land with them, up to this many, for this long at most (and a
 * frame at least): each landing walks the whole list and draws the list, its filter and counts
 * and the options again, the same work for a few rows as for many.
 */
export const EVENT_ROWS_LANDING = 500;
export const ROWS_WAIT_MS = 150;
/** Rows an add's events land in one frame at most. */
export const EVENT_ROWS_PER_FRAME = 1000;

/** Run events that wait for a frame at most; more land at once. */
export const RUN_EVENTS_PER_FRAME = 256;
/** How long run events wait for a frame that does not come (a hidden page). */
export const RUN_EVENTS_WAIT_MS = 100;

/** Whether `next` is not older than `current`: snapshots without a stamp always apply. */
export function isNewerQueue(current: QueueState, next: QueueState): boolean {
  return current.seq === undefined || next.seq === undefined || next.seq > current.seq;
}

function byId<T extends { id: string }>(list: T[]): Record<string, T> {
  const out: Record<string, T> = {};
  for (const entry of list) out[entry.id] = entry;
  return out;
}

/** A copy of `map` with `entries` put in by id. */
function withEntries<T extends { id: string }>(map: Record<string, T>, entries: T[]): Record<string, T> {
  const out = { ...map };
  for (const entry of entries) out[entry.id] = entry;
  return out;
}

function omit<T>(map: Record<string, T>, ids: Iterable<string>): Record<string, T> {
  const copy = { ...map };
  for (const id of ids) delete copy[id];
  return copy;
}

function keep<T>(map: Record<string, T>, listed: Set<string>): Record<string, T> {
  const entries = Object.entries(map);
  const kept = entries.filter(([id]) => listed.has(id));
  return kept.length === entries.length ? map : Object.fromEntries(kept);
}

const nextFrame = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 0);
  });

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
  const get = (): ListState => {
    if (runEvents.length > 0 || runQueue !== null) landRunEvents();
    return store.getState();
  };
  const set = store.setState;
  let unsubscribers: Array<() => void> = [];
  // Recipe and override changes on their way to the back end. A run started after one waits
  // for it (Control+Enter in an option's field commits the field, then starts), so the run
  // uses what the user set.
  let changing: Promise<unknown> = Promise.resolve();
  // Recipe changes sent and not yet answered, oldest first.
  let unanswered: Array<{ patch: PatchObject }> = [];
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

  // Replies carry snapshots taken before events the page may already have applied.
  function setQueue(queue: QueueState): void {
    if (isNewerQueue(get().queue, queue)) set({ queue });
  }

  // A run's events wait for the next frame and land in one store change: every change has the
  // mounted rows, the run figures and the list's subscribers look again. Reading the state
  // (`get`) lands them first, so an operation never works on a state older than the events.
  type RunEvent = { done: false; payload: JobProgress } | { done: true; payload: Result };
  let runEvents: RunEvent[] = [];
  let runQueue: QueueState | null = null;
  let runFrame = false;

  function landRunEvents(): void {
    runFrame = false;
    if (runEvents.length === 0 && runQueue === null) return;
    const events = runEvents;
    const queue = runQueue;
    runEvents = [];
    runQueue = null;
    const state = store.getState();
    let { results, progress, pending } = state;
    const own = <T>(map: Record<string, T>, original: Record<string, T>) => (map === original ? { ...map } : map);
    for (const event of events) {
      const id = event.payload.id;
      if (!event.done) {
        if (!known(state, id)) continue;
        progress = own(progress, state.progress);
        progress[id] = event.payload;
        if (!pending[id]) (pending = own(pending, state.pending))[id] = true;
        continue;
      }
      if (known(state, id)) (results = own(results, state.results))[id] = event.payload;
      if (progress[id]) delete (progress = own(progress, state.progress))[id];
      if (pending[id]) delete (pending = own(pending, state.pending))[id];
    }
    const change: Partial<ListState> = {};
    if (results !== state.results) change.results = results;
    if (progress !== state.progress) change.progress = progress;
    if (pending !== state.pending) change.pending = pending;
    if (queue && isNewerQueue(state.queue, queue)) change.queue = queue;
    if (Object.keys(change).length > 0) set(change);
  }

  /** Lands the run's events at the next frame (at once without frames, or when many wait). */
  function takeRunEvent(event: RunEvent | null, queue?: QueueState): void {
    if (event) runEvents.push(event);
    if (queue && (!runQueue || isNewerQueue(runQueue, queue))) runQueue = queue;
    if (typeof requestAnimationFrame !== "function" || runEvents.length >= RUN_EVENTS_PER_FRAME) {
      landRunEvents();
      return;
    }
    if (runFrame) return;
    runFrame = true;
    // A hidden page draws no frames: the events land after a while all the same.
    const timer = setTimeout(landRunEvents, RUN_EVENTS_WAIT_MS);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      landRunEvents();
    });
  }

  function subscribe(): void {
    unsubscribers.push(
      backend.on("job-progress", (payload) => takeRunEvent({ done: false, payload })),
      backend.on("job-done", (payload) => takeRunEvent({ done: true, payload })),
      backend.on("queue-state", (queue) => takeRunEvent(null, queue)),
      // One store change per event: the count, and the plans and results of the rows it brings.
      backend.on("scan-progress", (payload) => {
        const scan: Partial<ListState> =
          payload.note === undefined
            ? { scanning: payload.found }
            : { scanning: payload.found, scanNote: { note: payload.note, message: payload.message ?? "", found: payload.found } };
        if (payload.items?.length) takeRows(payload.items, payload.plans ?? [], payload.results ?? [], scan);
        else set(scan);
      }),
    );
  }

  function dispose(): void {
    for (const unsubscribe of unsubscribers) unsubscribe();
    unsubscribers = [];
  }

  // The plans of every row, asked for after an override; asks made while one is on its way
  // become a single ask after it.
  let plansAsked: Promise<void> | null = null;
  let plansAgain = false;
  function followPlans(): void {
    if (plansAsked) {
      plansAgain = true;
      return;
    }
    plansAsked = (async () => {
      const reply = await guarded(() => backend.plans());
      if (reply) {
        const listed = idsOf(get().items);
        const state = get();
        set({ plans: shareMap(state.plans, { ...state.plans, ...byId(reply.value.filter((plan) => listed.has(plan.id))) }) });
      }
      plansAsked = null;
      if (plansAgain) {
        plansAgain = false;
        followPlans();
      }
    })();
  }

  // The newest refresh; an older one still landing rows stops.
  let refreshes = 0;
  // The ids of rows still to land: their events count as the listed rows' do.
  let arriving = new Set<string>();
  const known = (state: ListState, id: string) => idsOf(state.items).has(id) || arriving.has(id);

  /** Takes the back end's list; rows the page lacks land LANDING_BATCH a frame after the first batch. */
  async function refresh(): Promise<void> {
    const number = ++refreshes;
    const reply = await guarded(() => backend.itemsList());
    if (!reply || number !== refreshes) return;
    arriving = new Set();
    const { items: next, plans, results, overrides } = reply.value;
    const listed = idsOf(next);
    const state = get();
    const items = shareItems(state.items, next);
    const shown = idsOf(state.items);
    const fresh = next.filter((item) => !shown.has(item.id));
    const landing = fresh.length > LANDING_BATCH;
    const batch = (count: number): Item[] => {
      const taken = new Set(fresh.slice(0, count).map((item) => item.id));
      return items.filter((item) => shown.has(item.id) || taken.has(item.id));
    };
    set({
      items: landing ? batch(LANDING_BATCH) : items,
      plans: shareMap(state.plans, byId(plans)),
      overrides: shareMap(state.overrides, Object.fromEntries(overrides.map((entry) => [entry.id, entry.patch]))),
      results: shareMap(state.results, { ...keep(state.results, listed), ...byId(results.filter((result) => listed.has(result.id))) }),
      progress: keep(state.progress, listed),
      pending: keep(state.pending, listed),
    });
    if (landing) {
      arriving = new Set(fresh.slice(LANDING_BATCH).map((item) => item.id));
      void land(number, fresh.length, batch, items);
    }
  }

  async function land(number: number, total: number, batch: (count: number) => Item[], all: Item[]): Promise<void> {
    for (let count = 2 * LANDING_BATCH; ; count += LANDING_BATCH) {
      await nextFrame();
      if (number !== refreshes) return;
      const done = count >= total;
      if (done) arriving = new Set();
      set({ items: done ? all : batch(count) });
      if (done) return;
    }
  }

  // Rows a long add has put in the core's list, sent while it probes, waiting to land at the
  // next frame (each landing walks the whole list, so the rows of all the events of a frame land
  // together) behind the refresh numbered `rowsFor`; `rowsAfter` is the last row landed, the
  // next ones go right after it as the core put them.
  let rows: Item[] = [];
  let rowsFor = 0;
  let rowsAfter: string | null = null;
  let rowsLanding = false;
  // What the waiting rows' events brought besides the rows: it lands with them.
  let rowFacts: { plans: Plan[]; results: Result[]; scan: Partial<ListState> } | null = null;

  function takeRows(sent: Item[], plans: Plan[], results: Result[], scan: Partial<ListState>): void {
    if (rowsFor !== refreshes) {
      rows = [];
      rowFacts = null;
      rowsFor = refreshes;
    }
    const shown = idsOf(store.getState().items);
    for (const item of sent) {
      if (shown.has(item.id) || arriving.has(item.id)) continue;
      rows.push(item);
      arriving.add(item.id);
    }
    const facts = rowFacts ?? (rowFacts = { plans: [], results: [], scan: {} });
    facts.plans.push(...plans);
    facts.results.push(...results);
    facts.scan = { ...facts.scan, ...scan };
    if (rows.length === 0) landFacts();
    else void landRows();
  }

  function landFacts(): void {
    const change = takeRowFacts();
    if (Object.keys(change).length > 0) set(change);
  }

  /** The plans, results and scan count the waiting rows came with, as one change. */
  function takeRowFacts(): Partial<ListState> {
    const facts = rowFacts;
    rowFacts = null;
    if (!facts) return {};
    const state = store.getState();
    const change: Partial<ListState> = { ...facts.scan };
    if (facts.plans.length > 0) change.plans = withEntries(state.plans, facts.plans);
    if (facts.results.length > 0) change.results = withEntries(state.results, facts.results);
    return change;
  }

  /** Lists the waiting rows: right after the last landed one, or above the first finished row. */
  function listRows(batch: Item[]): void {
    const state = get();
    const shown = idsOf(state.items);
    const fresh = batch.filter((item) => !shown.has(item.id));
    if (fresh.length === 0) {
      landFacts();
      return;
    }
    let at = rowsAfter !== null && shown.has(rowsAfter) ? state.items.findIndex((item) => item.id === rowsAfter) + 1 : -1;
    if (at < 0) {
      at = state.items.findIndex((item) => {
        const done = state.results[item.id]?.state;
        return done === "done" || done === "skipped";
      });
      if (at < 0) at = state.items.length;
    }
    rowsAfter = fresh[fresh.length - 1]!.id;
    set({ ...takeRowFacts(), items: insertItems(state.items, at, fresh) });
  }

  async function landRows(): Promise<void> {
    if (rowsLanding) return;
    rowsLanding = true;
    try {
      while (rows.length > 0 && rowsFor === refreshes) {
        const since = performance.now();
        do await nextFrame();
        while (rows.length < EVENT_ROWS_LANDING && performance.now() - since < ROWS_WAIT_MS && rowsFor === refreshes);
        if (rowsFor !== refreshes) break;
        const batch = rows.splice(0, EVENT_ROWS_PER_FRAME);
        listRows(batch);
        for (const item of batch) arriving.delete(item.id);
      }
    } finally {
      rowsLanding = false;
    }
  }

  async function addWith(call: () => Promise<Item[]>): Promise<Item[] | undefined> {
    rowsAfter = null;
    set({ scanning: null, scanNote: null, error: null });
    const reply = await guarded(call);
    // The count still waiting with rows is over; a note that came with them stays.
    if (rowFacts) rowFacts.scan = { ...rowFacts.scan, scanning: null };
    set({ scanning: null, ...(rowFacts?.scan.scanNote ? { scanNote: rowFacts.scan.scanNote } : {}) });
    if (!reply) return undefined;
    // Rows that all came with the add's events came with their plans: the list is the core's.
    const state = get();
    if (reply.value.some((item) => !known(state, item.id))) await refresh();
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
    if (reply) setQueue(reply.value);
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
        set({ recipe });
        setQueue(queue);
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
      refreshes += 1;
      arriving = new Set();
      rowsAfter = null;
      set({ items: [], plans: {}, results: {}, progress: {}, pending: {}, overrides: {} });
    },

    // Option changes show at once as the core will keep them, and go back on a refusal.
    async setRecipe(patch) {
      const before = get().recipe;
      const guess = before ? (mergePatch(before, patch) as Recipe) : null;
      if (guess) set({ recipe: guess });
      const sent = { patch };
      unanswered.push(sent);
      const reply = await guarded(sending(() => backend.recipeSet(patch)));
      unanswered = unanswered.filter((entry) => entry !== sent);
      if (!reply) {
        if (guess && get().recipe === guess) set({ recipe: before });
        return undefined;
      }
      // The core answers in order: the changes still unanswered came after this one, and the
      // page keeps showing them over the reply's recipe.
      let shown = reply.value.recipe;
      for (const entry of unanswered) shown = mergePatch(shown, entry.patch) as Recipe;
      const current = get().recipe;
      const recipe = current && sameJson(current, shown) ? current : shown;
      set({ recipe, plans: shareMap(get().plans, byId(reply.value.plans)), error: null });
      return unanswered.length > 0 ? reply.value.recipe : recipe;
    },

    async setOverride(ids, patch) {
      const before = get().overrides;
      const guess = { ...before };
      for (const id of ids) {
        const merged = patch === null ? {} : (mergePatch(guess[id] ?? {}, patch) as PatchObject);
        if (Object.keys(merged).length > 0) guess[id] = merged;
        else delete guess[id];
      }
      set({ overrides: guess });
      const reply = await guarded(sending(() => backend.overrideSet(ids, patch)));
      if (!reply) {
        if (get().overrides === guess) set({ overrides: before });
        return undefined;
      }
      // The other rows' plans may change with it: they follow by a call for the plans alone
      // (not the whole list, which is far bigger to read), one at a time whatever the clicks.
      const state = get();
      set({ plans: shareMap(state.plans, { ...state.plans, ...byId(reply.value) }), error: null });
      followPlans();
      return reply.value;
    },

    start: (ids) => run(startableIds(get(), ids), () => backend.start(ids)),

    async stop(ids) {
      const reply = await guarded(() => backend.stop(ids));
      if (reply) setQueue(reply.value);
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
