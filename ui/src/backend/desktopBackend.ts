// The back-end client over the desktop shell: core operations wrapped in {args}, shell commands
// unwrapped, every reply and event payload validated before anyone sees it.

import { z } from "zod";
import { invokeCommand, invokeCore, type CoreOperation, type ShellCommand, type ShellCommandArgs } from "../bridge/commands";
import type { Shell, Unlisten } from "../bridge/shell";
import * as R from "../ipc/records";
import { BackendError, type Backend, type BackendEventName, type BackendEvents } from "./types";

function isErrorRecord(value: unknown): value is { code: string; message: string } {
  return (
    value !== null &&
    typeof value === "object" &&
    typeof (value as { code?: unknown }).code === "string" &&
    typeof (value as { message?: unknown }).message === "string"
  );
}

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // fall through
  }
  return String(value);
}

/** A rejection with {code, message} keeps both; anything else is "ipc". */
export function mapFailure(value: unknown): BackendError {
  if (value instanceof BackendError) return value;
  if (isErrorRecord(value)) return new BackendError(value.code, value.message);
  return new BackendError("ipc", asText(value));
}

function describeIssues(error: z.ZodError): string {
  return error.issues
    .map((issue) => `${issue.path.length ? issue.path.join(".") : "(root)"}: ${issue.message}`)
    .join("; ");
}

function validate<T>(operation: string, schema: z.ZodType<T>, reply: unknown): T {
  const parsed = schema.safeParse(reply);
  if (!parsed.success) {
    throw new BackendError(
      "invalid_response",
      `${operation} returned an unexpected shape: ${describeIssues(parsed.error)}`,
    );
  }
  return parsed.data;
}

/** How long checking big replies and events may hold the page before it lets a frame be drawn. */
const SLICE_MS = 8;
/** A pause longer than this between two checks ends the slice: the page has drawn meanwhile. */
const SLICE_IDLE_MS = 50;
/** Entries checked between two looks at the clock. */
const SLICE_STEP = 8;
/** Resolves once the page has drawn its next frame (or after 50 ms, when it draws none). */
const pageTurn = () =>
  new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, 50);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() => {
      clearTimeout(timer);
      setTimeout(resolve, 0);
    });
  });

// The time the page has worked since it last drew, as checking sees it: every check shares it.
// An add's events come many to a task, each with a list of rows, and together they would hold
// the page for a long frame. The time between two looks at the clock counts whatever filled it.
let sliceSpent = 0;
let sliceLook = -Infinity;

/** Lets the page draw a frame once the work since the last one has taken SLICE_MS. */
async function checkSlice(): Promise<void> {
  const now = performance.now();
  const since = now - sliceLook;
  sliceSpent = since > SLICE_IDLE_MS ? 0 : sliceSpent + since;
  sliceLook = now;
  if (sliceSpent <= SLICE_MS) return;
  await pageTurn();
  sliceSpent = 0;
  sliceLook = performance.now();
}

/**
 * A list whose entries are checked one by one: a bad entry is dropped with a console line. With
 * `slices`, a long list is checked SLICE_MS at a time, the page drawing its frames in between.
 */
function validEntries<T>(operation: string, field: string, schema: z.ZodType<T>, value: unknown): T[];
function validEntries<T>(operation: string, field: string, schema: z.ZodType<T>, value: unknown, slices: true, checked?: ReadonlyMap<string, T>): Promise<T[]>;
function validEntries<T>(operation: string, field: string, schema: z.ZodType<T>, value: unknown, slices = false, checked?: ReadonlyMap<string, T>): T[] | Promise<T[]> {
  if (!Array.isArray(value)) {
    throw new BackendError("invalid_response", `${operation} returned an unexpected shape: ${field}: expected an array`);
  }
  const kept: T[] = [];
  const check = (index: number) => {
    // An entry checked before (the same record under the same id) is taken as it was.
    const id = checked?.size ? (value[index] as { id?: unknown } | null)?.id : undefined;
    const before = typeof id === "string" ? checked!.get(id) : undefined;
    if (before !== undefined) {
      kept.push(before);
      return;
    }
    const parsed = schema.safeParse(value[index]);
    if (parsed.success) kept.push(parsed.data);
    else console.warn(`[backend] ${operation}: dropped ${field}[${index}]: ${describeIssues(parsed.error)}`);
  };
  if (!slices) {
    for (let index = 0; index < value.length; index += 1) check(index);
    return kept;
  }
  return (async () => {
    for (let index = 0; index < value.length; index += 1) {
      if (index % SLICE_STEP === 0) await checkSlice();
      check(index);
    }
    return kept;
  })();
}

/** Every entry of a list against `schema`, a slice at a time; one bad entry fails the reply. */
async function validListInSlices<T>(operation: string, schema: z.ZodType<T>, value: unknown, field?: string): Promise<T[]> {
  const where = field ? `${field}: ` : "";
  if (!Array.isArray(value)) throw new BackendError("invalid_response", `${operation} returned an unexpected shape: ${where}expected an array`);
  const out: T[] = [];
  for (let index = 0; index < value.length; index += 1) {
    if (index % SLICE_STEP === 0) await checkSlice();
    const parsed = schema.safeParse(value[index]);
    if (!parsed.success) {
      throw new BackendError("invalid_response", `${operation} returned an unexpected shape: ${where}[${index}] ${describeIssues(parsed.error)}`);
    }
    out.push(parsed.data);
  }
  return out;
}

function listRecord(reply: unknown): Record<string, unknown> {
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) {
    throw new BackendError("invalid_response", "itemsList returned an unexpected shape: (root): expected an object");
  }
  return reply as Record<string, unknown>;
}

function ownEntries(list: Omit<R.ItemsList, "items">, items: R.Item[]): R.ItemsList {
  const listed = new Set(items.map((item) => item.id));
  const own = <T extends { id: string }>(entries: T[]) => entries.filter((entry) => listed.has(entry.id));
  return { items, plans: own(list.plans), results: own(list.results), overrides: own(list.overrides) };
}

/** The list reply with every entry checked alone, so one bad record never hides the rest. */
export function validateItemsList(reply: unknown): R.ItemsList {
  const record = listRecord(reply);
  const items = validEntries("itemsList", "items", R.Item, record.items);
  return ownEntries({
    plans: validEntries("itemsList", "plans", R.Plan, record.plans),
    results: validEntries("itemsList", "results", R.Result, record.results),
    overrides: validEntries("itemsList", "overrides", R.OverrideEntry, record.overrides),
  }, items);
}

/** validateItemsList, checked a slice at a time. */
export async function validateItemsListInSlices(reply: unknown): Promise<R.ItemsList> {
  const record = listRecord(reply);
  const items = await validEntries("itemsList", "items", R.Item, record.items, true);
  return ownEntries({
    plans: await validEntries("itemsList", "plans", R.Plan, record.plans, true),
    results: await validEntries("itemsList", "results", R.Result, record.results, true),
    overrides: await validEntries("itemsList", "overrides", R.OverrideEntry, record.overrides, true),
  }, items);
}

const EVENT_SCHEMAS: { [E in BackendEventName]: z.ZodType<BackendEvents[E]> } = {
  "job-progress": R.JobProgress,
  "job-done": R.Result,
  "queue-state": R.QueueState,
  "scan-progress": R.ScanProgress,
};

const QM = "qm://localhost";

/** Milliseconds rounded to an integer (halves up), never below 0. */
export function frameTime(t: number): number {
  const rounded = Math.floor(t + 0.5);
  return Number.isFinite(rounded) && rounded > 0 ? rounded : 0;
}

/**
 * Subscribes through the shell and returns an unsubscribe function that works at once: a
 * listener the shell confirms after it was called is removed on confirmation.
 */
export function subscribe(shell: Shell, event: string, handler: (payload: unknown) => void): () => void {
  let unlisten: Unlisten | null = null;
  let cancelled = false;
  shell.listen(event, handler).then(
    (remove) => {
      if (cancelled) remove();
      else unlisten = remove;
    },
    (error: unknown) => console.error(`[backend] listening to ${event} failed`, error),
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    if (unlisten) {
      unlisten();
      unlisten = null;
    }
  };
}

export function createDesktopBackend(shell: Shell): Backend {
  async function callCore<T>(operation: CoreOperation, args: unknown, schema: z.ZodType<T>): Promise<T> {
    let reply: unknown;
    try {
      reply = await invokeCore(shell, operation, args);
    } catch (error) {
      throw mapFailure(error);
    }
    return validate(operation, schema, reply);
  }

  async function callCoreRaw(operation: CoreOperation, args: unknown): Promise<unknown> {
    try {
      return await invokeCore(shell, operation, args);
    } catch (error) {
      throw mapFailure(error);
    }
  }

  async function callCommand<C extends ShellCommand, T>(
    command: C,
    schema: z.ZodType<T>,
    args: ShellCommandArgs[C],
  ): Promise<T> {
    let reply: unknown;
    try {
      reply = await invokeCommand(shell, command, args);
    } catch (error) {
      throw mapFailure(error);
    }
    return validate(command, schema, reply);
  }

  const idsArg = (ids?: string[]) => (ids === undefined ? {} : { ids });

  // The rows that the events of the adds on their way have brought, checked once: each add's
  // reply lists them again. `scans` settles once every event that came so far reached its handlers.
  const sentRows = new Map<string, R.Item>();
  let adds = 0;
  let scans: Promise<unknown> = Promise.resolve();

  return {
    itemsAdd: async (paths) => {
      adds += 1;
      try {
        const reply = await callCoreRaw("itemsAdd", { paths });
        // The add's events came before its reply: their rows reach the list first.
        await scans;
        return await validEntries("itemsAdd", "items", R.Item, reply, true, sentRows);
      } finally {
        adds -= 1;
        if (adds === 0) sentRows.clear();
      }
    },
    itemsRemove: async (ids) => {
      await callCore("itemsRemove", { ids }, R.NullReply);
    },
    itemsClear: async () => {
      await callCore("itemsClear", {}, R.NullReply);
    },
    itemsList: async () => validateItemsListInSlices(await callCoreRaw("itemsList", {})),
    recipeGet: () => callCore("recipeGet", {}, R.Recipe),
    // Replies with a plan per listed file are checked a slice at a time.
    recipeSet: async (patch) => {
      const reply = await callCoreRaw("recipeSet", patch);
      if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return validate("recipeSet", R.RecipeReply, reply);
      const sent = reply as Record<string, unknown>;
      const { recipe } = validate("recipeSet", R.RecipeReply, { ...sent, plans: [] });
      return { recipe, plans: await validListInSlices("recipeSet", R.Plan, sent.plans, "plans") };
    },
    overrideSet: async (ids, patch) => validListInSlices("overrideSet", R.Plan, await callCoreRaw("overrideSet", { ids, patch })),
    plans: async (ids) => validListInSlices("plans", R.Plan, await callCoreRaw("plans", idsArg(ids))),
    start: (ids) => callCore("start", idsArg(ids), R.QueueState),
    stop: (ids) => callCore("stop", idsArg(ids), R.QueueState),
    redo: (ids) => callCore("redo", { ids }, R.QueueState),
    restore: (ids) => callCore("restore", { ids }, z.array(R.Result)),
    queueState: () => callCore("queueState", {}, R.QueueState),
    housekeeping: (days) => callCore("housekeeping", days === undefined ? {} : { days }, R.Removed),
    previewEncode: (id, patch) => callCore("previewEncode", { id, patch }, R.PreviewResult),
    backupsInfo: () => callCore("backupsInfo", {}, R.BackupsInfo),
    backupsClear: () => callCore("backupsClear", {}, R.Removed),
    lightLimitSet: (limit) => callCore("lightLimitSet", { limit }, R.LightLimitReply),

    appInfo: () => callCommand("appInfo", R.AppInfo, {}),
    enginesInfo: () => callCommand("enginesInfo", z.array(R.EngineInfo), {}),
    revealPath: async (path) => {
      await callCommand("revealPath", R.NullReply, { path });
    },
    revealBackups: async () => {
      await callCommand("revealBackups", R.NullReply, {});
    },
    revealNotices: async () => {
      await callCommand("revealNotices", R.NullReply, {});
    },
    updateStatus: () => callCommand("updateStatus", R.UpdateStatus, {}),
    updateCheck: () => callCommand("updateCheck", R.UpdateCheck, {}),
    updateInstall: () => callCommand("updateInstall", R.UpdateInstall, {}),
    supportStatus: () => callCommand("supportStatus", R.SupportStatus, {}),
    supportDismiss: () => callCommand("supportDismiss", R.SupportStatus, {}),
    supportOpen: async () => {
      await callCommand("supportOpen", R.NullReply, {});
    },

    thumbnailUrl: (item) =>
      `${QM}/thumb/${encodeURIComponent(item.id)}?v=${item.size}-${item.modifiedAt}`,
    pictureUrl: async (item, side, version) =>
      `${QM}/full/${encodeURIComponent(item.id)}/${side}?v=${encodeURIComponent(version)}`,
    frameUrl: async (item, side, t, version) =>
      `${QM}/frame/${encodeURIComponent(item.id)}/${side}?t=${frameTime(t)}&v=${encodeURIComponent(version)}`,
    previewUrl: async (key) => `${QM}/preview/${encodeURIComponent(key)}`,

    on(event, handler) {
      const schema = EVENT_SCHEMAS[event];
      const deliver = (payload: unknown) => {
        const parsed = schema.safeParse(payload);
        if (!parsed.success) {
          console.warn(`[backend] ${event} payload has an unexpected shape`, parsed.error, payload);
          return;
        }
        handler(parsed.data as never);
      };
      if (event !== "scan-progress") return subscribe(shell, event, deliver);
      // The rows a long add sends are checked a slice at a time between frames; its events
      // reach the handler in the order they came.
      let queue = Promise.resolve();
      let waiting = 0;
      return subscribe(shell, event, (payload) => {
        const rows = (payload as { items?: unknown } | null)?.items;
        if (waiting === 0 && !(Array.isArray(rows) && rows.length > 0)) {
          deliver(payload);
          return;
        }
        waiting += 1;
        scans = queue = queue.then(async () => {
          try {
            if (!Array.isArray(rows) || rows.length === 0) {
              deliver(payload);
              return;
            }
            const sent = payload as Record<string, unknown>;
            const items = await validEntries("scan-progress", "items", R.Item, sent.items, true);
            if (adds > 0) for (const item of items) sentRows.set(item.id, item);
            const plans = await validEntries("scan-progress", "plans", R.Plan, sent.plans ?? [], true);
            const results = await validEntries("scan-progress", "results", R.Result, sent.results ?? [], true);
            // The rest of the payload is checked without its rows, which were checked above.
            const parsed = schema.safeParse({ ...sent, items: [], plans: [], results: [] });
            if (!parsed.success) {
              console.warn(`[backend] ${event} payload has an unexpected shape`, parsed.error, payload);
              return;
            }
            handler({ ...(parsed.data as R.ScanProgress), items, plans, results } as never);
          } catch (error) {
            console.warn(`[backend] ${event} payload has an unexpected shape`, error, payload);
          } finally {
            waiting -= 1;
          }
        });
      });
    },

    onUpdateProgress(handler) {
      return subscribe(shell, "update-progress", (payload) => {
        const parsed = R.UpdateProgress.safeParse(payload);
        if (parsed.success) handler(parsed.data);
      });
    },
  };
}
