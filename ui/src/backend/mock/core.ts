// The fake's state and the core operations: simulated files, items, recipe, plans, a two-lane
// queue on a 100 ms timer, backups and restore. Everything is deterministic for a given clock.

import type {
  FileFormat, Item, Marker, MediaInfo, PatchObject, Plan, QueueState, Recipe, Result, Score,
} from "../../ipc/records";
import { defaultRecipe, kindOfFormat } from "../../ipc/tables";
import { BackendError, type BackendEventName, type BackendEvents } from "../types";
import { extensionOf, formatOfExtension, madeUpInfo, madeUpSize } from "./formats";
import { hash, oneDecimal, pageClock, spread, type Clock } from "./hash";
import { planItem, type NameSpace } from "./planner";
import { applyRecipePatch, effectiveRecipe, isObject, mergePatch } from "./recipe";

export type Outcome = "ok" | "fail" | "minimal";

export interface SimFile {
  path: string;
  size: number;
  format?: FileFormat;
  info?: MediaInfo;
  marker?: Marker;
  modifiedAt?: number;
  behaviour?: { ratio?: number; durationMs?: number; outcome?: Outcome };
  /** Browser file content, for pictures. */
  blob?: Blob;
}

interface Job {
  id: string;
  index: number;
  batchId: string;
  heavy: boolean;
}

interface Running extends Job {
  startedAt: number;
  durationMs: number;
  fraction: number;
  cancelled: boolean;
}

export interface Backup {
  itemId: string;
  original: SimFile;
  outputPath: string;
  restored: boolean;
  outputSize?: number;
}

export interface MockCoreOptions {
  clock?: Clock;
  lightLimit?: number;
  speed?: number;
  engines?: string[];
}

export const REFUSAL_REASONS = new Set([
  "hdrGainMap", "readOnlyFormat", "pdfEncrypted", "pdfSigned", "officeEncrypted", "officeSigned", "needsReencode", "noAudio",
]);

const TICK_MS = 100;
const DAY_MS = 86_400_000;
const MODIFIED_BASE = Date.UTC(2026, 9, 1);

const lower = (path: string) => path.toLowerCase();
const round4 = (value: number) => Math.round(value * 10000) / 10000;
const notFound = (id: string) => new BackendError("not_found", `no item ${JSON.stringify(id)}`);

function parentOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash <= 0 ? "/" : path.slice(0, slash);
}
const nameOf = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export class MockCore {
  readonly clock: Clock;
  readonly files = new Map<string, SimFile>();
  readonly otherPaths = new Set<string>();
  items: Item[] = [];
  readonly pathIndex = new Map<string, string>();
  private readonly byId = new Map<string, Item>();
  recipe: Recipe = defaultRecipe();
  readonly overrides = new Map<string, PatchObject>();
  readonly plans = new Map<string, Plan>();
  readonly results = new Map<string, Result>();
  readonly forced = new Set<string>();
  nextItem = 1;
  nextRoot = 1;
  nextBatch = 1;
  nextPreview = 1;
  nextDrop = 1;
  nextDroppedBatch = 1;
  light: Job[] = [];
  heavy: Job[] = [];
  readonly running = new Map<string, Running>();
  run = { total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0, bytesBefore: 0, bytesAfter: 0, startedAt: 0 };
  readonly backups = new Map<string, Backup>();
  backupsCleared = false;
  readonly defaultLightLimit: number;
  lightLimit: number;
  speed: number;
  engines: Set<string>;
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private timer: unknown = null;

  constructor(options: MockCoreOptions = {}) {
    this.clock = options.clock ?? pageClock;
    this.defaultLightLimit = Math.max(1, options.lightLimit ?? 4);
    this.lightLimit = this.defaultLightLimit;
    this.speed = options.speed ?? 1;
    this.engines = new Set(options.engines ?? ["image", "video", "audio", "pdf", "office"]);
  }

  // Events.

  on(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry = (payload: unknown) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  emit<E extends BackendEventName | "update-progress">(event: E, payload: E extends BackendEventName ? BackendEvents[E] : unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(structuredClone(payload));
  }

  // Files and items.

  /** Registers a simulated file, replacing one at the same path. */
  addFile(file: SimFile): void {
    this.files.set(lower(file.path), file);
  }

  private fileAt(path: string): SimFile {
    const known = this.files.get(lower(path));
    if (known) return known;
    const format = formatOfExtension(extensionOf(nameOf(path)));
    const file: SimFile = { path, size: madeUpSize(path, format), format };
    this.files.set(lower(path), file);
    return file;
  }

  private filesUnder(folder: string): SimFile[] {
    const prefix = lower(folder.endsWith("/") ? folder : folder + "/");
    return [...this.files.entries()]
      .filter(([key]) => key.startsWith(prefix))
      .map(([, file]) => file)
      .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  }

  makeItem(file: SimFile, id: string, rootId?: string, relPath?: string): Item {
    const name = nameOf(file.path);
    const ext = extensionOf(name);
    const format = file.format ?? formatOfExtension(ext);
    const supported = format !== "unknown" && file.size > 0;
    const item: Item = {
      id,
      path: file.path,
      name,
      dir: parentOf(file.path),
      ext,
      kind: kindOfFormat(format),
      format,
      size: file.size,
      modifiedAt: file.modifiedAt ?? MODIFIED_BASE + Math.floor(hash(file.path) * 30 * DAY_MS),
      info: file.info ?? madeUpInfo(file.path, format, ext),
      supported,
    };
    if (!supported) item.unsupportedReason = format === "unknown" ? "unknownFormat" : "emptyFile";
    if (file.marker) item.marker = file.marker;
    if (rootId !== undefined) item.rootId = rootId;
    if (relPath !== undefined) item.relPath = relPath;
    return item;
  }

  itemsAdd(paths: unknown): Item[] {
    const add = this.beginAdd(paths);
    add.land(add.found.length);
    return add.added;
  }

  /**
   * itemsAdd as the core runs a long one: the found files are "probed" `batch` at a time, one
   * batch per `wait`, and each batch is listed and sent with a "scan-progress" as it lands.
   */
  async itemsAddPaced(paths: unknown, batch: number, wait: () => Promise<void>): Promise<Item[]> {
    const add = this.beginAdd(paths);
    while (add.landed < add.found.length) {
      await wait();
      const rows = add.land(batch);
      this.emit("scan-progress", {
        found: add.taken, probed: add.landed, items: rows,
        plans: rows.map((item) => this.plans.get(item.id)!),
        results: rows.map((item) => this.results.get(item.id)).filter((result): result is Result => result !== undefined),
      });
    }
    return add.added;
  }

  /** Walks and numbers the files of an add; `land` lists the next ones after the earlier ones. */
  private beginAdd(paths: unknown) {
    if (!Array.isArray(paths) || !paths.every((path) => typeof path === "string")) {
      throw new BackendError("invalid_args", "paths must be strings");
    }
    for (const path of paths) {
      if (!path.startsWith("/")) throw new BackendError("invalid_args", `not an absolute path: ${path}`);
    }
    const taken: Array<{ file: SimFile; rootId?: string; relPath?: string }> = [];
    let folderGiven = false;
    for (const path of paths as string[]) {
      const under = this.files.has(lower(path)) ? [] : this.filesUnder(path);
      if (under.length > 0) {
        folderGiven = true;
        const rootId = `r${this.nextRoot++}`;
        const base = parentOf(path.replace(/\/+$/, ""));
        const cut = base === "/" ? 1 : base.length + 1;
        for (const file of under) taken.push({ file, rootId, relPath: file.path.slice(cut) });
      } else {
        taken.push({ file: this.fileAt(path) });
      }
    }
    if (folderGiven) this.emit("scan-progress", { found: taken.length });

    const found: Item[] = [];
    const seen = new Set<string>();
    for (const { file, rootId, relPath } of taken) {
      const key = lower(file.path);
      if (this.pathIndex.has(key) || seen.has(key)) continue;
      seen.add(key);
      found.push(this.makeItem(file, `i${this.nextItem++}`, rootId, relPath));
    }
    let last: string | null = null;
    const add = { taken: taken.length, found, landed: 0, added: [] as Item[], land: (count: number): Item[] => {
      const rows = found.slice(add.landed, add.landed + count).filter((item) => !this.pathIndex.has(lower(item.path)));
      add.landed = Math.min(found.length, add.landed + count);
      if (rows.length === 0) return rows;
      const after = last === null ? -1 : this.items.findIndex((item) => item.id === last);
      const at = after >= 0 ? after + 1 : this.items.findIndex((item) => {
        const state = this.results.get(item.id)?.state;
        return state === "done" || state === "skipped";
      });
      this.items.splice(at < 0 ? this.items.length : at, 0, ...rows);
      for (const item of rows) {
        this.byId.set(item.id, item);
        this.pathIndex.set(lower(item.path), item.id);
        this.matchEarlierBackup(item);
      }
      this.replan(rows.map((item) => item.id));
      last = rows[rows.length - 1]!.id;
      add.added.push(...rows);
      return rows;
    } };
    return add;
  }

  /** An item that is the output of an unrestored backup takes that backup's outcome. */
  private matchEarlierBackup(item: Item): void {
    if (!item.marker) return;
    const entries = [...this.backups.entries()].reverse();
    for (const [backupId, backup] of entries) {
      if (backup.restored || lower(backup.outputPath) !== lower(item.path)) continue;
      if (backup.outputSize !== undefined && backup.outputSize !== item.size) continue;
      backup.itemId = item.id;
      const metric = item.kind === "video" ? "vmaf" : "ssimulacra2";
      const result: Result = {
        id: item.id, state: "done", kept: "output", outputPath: item.path, originalSize: backup.original.size,
        outputSize: item.size, backupId, durationMs: 0,
      };
      if (item.marker.score !== undefined) result.score = { metric, value: item.marker.score };
      this.results.set(item.id, result);
      return;
    }
  }

  /** The listed item with this id. */
  itemById(id: string): Item | undefined {
    return this.byId.get(id);
  }

  private listed(id: string): Item | undefined {
    return this.byId.get(id);
  }

  private requireListed(ids: unknown): string[] {
    if (!Array.isArray(ids) || !ids.every((id) => typeof id === "string")) throw new BackendError("invalid_args", "ids must be strings");
    for (const id of ids as string[]) if (!this.listed(id)) throw notFound(id);
    return ids as string[];
  }

  private forget(ids: Iterable<string>): void {
    const gone = new Set(ids);
    for (const id of gone) {
      const item = this.listed(id);
      if (item) this.pathIndex.delete(lower(item.path));
      this.plans.delete(id);
      this.results.delete(id);
      this.overrides.delete(id);
      this.forced.delete(id);
      this.byId.delete(id);
    }
    this.items = this.items.filter((item) => !gone.has(item.id));
  }

  itemsRemove(ids: unknown): null {
    if (!Array.isArray(ids)) throw new BackendError("invalid_args", "ids must be strings");
    const listed = (ids as unknown[]).filter((id): id is string => typeof id === "string" && this.listed(id) !== undefined);
    this.stopIds(listed, false);
    this.forget(listed);
    this.replan();
    this.emit("queue-state", this.queueState());
    return null;
  }

  itemsClear(): null {
    this.stopIds(undefined, false);
    this.forget(this.items.map((item) => item.id));
    this.pathIndex.clear();
    this.emit("queue-state", this.queueState());
    return null;
  }

  itemsList() {
    return {
      items: this.items,
      plans: this.items.map((item) => this.plans.get(item.id)).filter((plan): plan is Plan => plan !== undefined),
      results: this.items.map((item) => this.results.get(item.id)).filter((result): result is Result => result !== undefined),
      overrides: this.items
        .filter((item) => this.overrides.has(item.id))
        .map((item) => ({ id: item.id, patch: this.overrides.get(item.id)! })),
    };
  }

  // Recipe and plans.

  recipeSet(patch: unknown) {
    this.recipe = applyRecipePatch(this.recipe, patch);
    this.replan();
    return { recipe: this.recipe, plans: this.itemsList().plans };
  }

  overrideSet(ids: unknown, patch: unknown): Plan[] {
    const checked = this.requireListed(ids);
    if (patch !== null && !isObject(patch)) throw new BackendError("invalid_args", "an override patch must be an object or null");
    const next = new Map<string, PatchObject>();
    for (const id of checked) {
      if (patch === null) continue;
      const merged = mergePatch(this.overrides.get(id) ?? {}, patch) as PatchObject;
      applyRecipePatch(this.recipe, merged);
      next.set(id, merged);
    }
    for (const id of checked) {
      const merged = next.get(id);
      if (merged && Object.keys(merged).length > 0) this.overrides.set(id, merged);
      else this.overrides.delete(id);
    }
    this.replan();
    return checked.map((id) => this.plans.get(id)!);
  }

  plansOf(ids?: unknown): Plan[] {
    if (ids === undefined) return this.itemsList().plans;
    return this.requireListed(ids).map((id) => this.plans.get(id)!);
  }

  effectiveRecipe(id: string): Recipe {
    return effectiveRecipe(this.recipe, this.overrides.get(id));
  }

  /** Whether a path is a file or a known other path. */
  exists(lowerPath: string): boolean {
    return this.files.has(lowerPath) || this.otherPaths.has(lowerPath);
  }

  /** Re-plans the given items (all when absent); the other items' outputs stay taken. */
  replan(ids?: string[]): void {
    const set = ids ? new Set(ids) : null;
    const reserved = new Set<string>();
    for (const item of this.items) {
      if (set && set.has(item.id)) continue;
      const out = set ? this.plans.get(item.id)?.outputPath : undefined;
      if (out) reserved.add(lower(out));
    }
    const names: NameSpace = { taken: (path) => reserved.has(path) || this.exists(path) };
    for (const item of this.items) {
      if (set && !set.has(item.id)) continue;
      const plan = planItem(item, this.effectiveRecipe(item.id), this.forced.has(item.id), names);
      this.plans.set(item.id, plan);
      if (plan.outputPath) reserved.add(lower(plan.outputPath));
    }
  }

  planWith(item: Item, recipe: Recipe): Plan {
    const reserved = new Set<string>();
    for (const other of this.items) {
      const out = other.id === item.id ? undefined : this.plans.get(other.id)?.outputPath;
      if (out) reserved.add(lower(out));
    }
    return planItem(item, recipe, true, { taken: (path) => reserved.has(path) || this.exists(path) });
  }

  // Queue.

  private busy(id: string): boolean {
    return this.running.has(id) || this.light.some((job) => job.id === id) || this.heavy.some((job) => job.id === id);
  }

  private isActive(): boolean {
    return this.running.size + this.light.length + this.heavy.length > 0;
  }

  start(ids?: unknown, takeAll = false): QueueState {
    const chosen = ids === undefined ? this.items.map((item) => item.id) : this.requireListed(ids);
    const picked = chosen.filter((id) => {
      if (this.busy(id)) return false;
      if (takeAll) return true;
      const state = this.results.get(id)?.state;
      return state === undefined || state === "failed" || state === "cancelled";
    });
    this.replan(picked);
    const batchId = `mock-${String(this.nextBatch++).padStart(4, "0")}`;
    const immediate: Result[] = [];
    const jobs: Job[] = [];
    picked.forEach((id, at) => {
      const item = this.listed(id)!;
      const plan = this.plans.get(id)!;
      this.results.delete(id);
      this.forced.delete(id);
      const skipped = (reason: string, message?: string): Result => ({
        id, state: "skipped", kept: "original", originalSize: item.size, reason, durationMs: 0, ...(message ? { message } : {}),
      });
      if (plan.action === "skip") {
        const reason = plan.skipReason ?? "unsupported";
        immediate.push(skipped(REFUSAL_REASONS.has(reason) || reason === "alreadyCompressed" ? reason : "unsupported"));
      } else if (!this.engines.has(plan.engine)) {
        immediate.push(skipped("unsupported", `no \`${plan.engine}\` engine in this build`));
      } else {
        jobs.push({ id, index: at + 1, batchId, heavy: plan.engine === "video" });
      }
    });
    if (!this.isActive()) {
      this.run = { total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0, bytesBefore: 0, bytesAfter: 0, startedAt: this.clock.now() };
    }
    this.run.total += picked.length;
    for (const result of immediate) {
      this.results.set(result.id, result);
      this.count(result);
    }
    for (const job of jobs) (job.heavy ? this.heavy : this.light).push(job);
    this.pump();
    for (const result of immediate) this.emit("job-done", result);
    const state = this.queueState();
    this.emit("queue-state", state);
    return state;
  }

  redo(ids: unknown): QueueState {
    const checked = this.requireListed(ids);
    const free = checked.filter((id) => !this.busy(id));
    for (const id of free) {
      this.results.delete(id);
      this.forced.add(id);
    }
    return this.start(free, true);
  }

  /** Ends queued jobs as cancelled and flags running ones; emits when asked. */
  private stopIds(ids: string[] | undefined, emitState: boolean): void {
    const wanted = (id: string) => ids === undefined || ids.includes(id);
    const cancelled: Result[] = [];
    for (const lane of [this.light, this.heavy]) {
      for (const job of lane.filter((queued) => wanted(queued.id))) {
        const item = this.listed(job.id);
        cancelled.push({
          id: job.id, state: "cancelled", kept: "original", originalSize: item?.size ?? 0, reason: "cancelled", durationMs: 0,
        });
      }
    }
    this.light = this.light.filter((job) => !wanted(job.id));
    this.heavy = this.heavy.filter((job) => !wanted(job.id));
    for (const job of this.running.values()) if (wanted(job.id)) job.cancelled = true;
    for (const result of cancelled) {
      this.count(result);
      if (this.listed(result.id)) this.results.set(result.id, result);
      this.emit("job-done", result);
    }
    if (emitState) this.emit("queue-state", this.queueState());
  }

  stop(ids?: unknown): QueueState {
    const checked = ids === undefined ? undefined : this.requireListed(ids);
    this.stopIds(checked, true);
    return this.queueState();
  }

  private count(result: Result): void {
    const run = this.run;
    if (result.state === "done") {
      run.done += 1;
      run.bytesBefore += result.originalSize;
      run.bytesAfter += result.kept === "output" ? (result.outputSize ?? result.originalSize) : result.originalSize;
    } else if (result.state === "failed") run.failed += 1;
    else if (result.state === "skipped") run.skipped += 1;
    else if (result.state === "cancelled") run.cancelled += 1;
  }

  private pump(): void {
    const runningIn = (heavy: boolean) => [...this.running.values()].filter((job) => job.heavy === heavy).length;
    while (this.light.length > 0 && runningIn(false) < this.lightLimit) this.begin(this.light.shift()!);
    while (this.heavy.length > 0 && runningIn(true) === 0) this.begin(this.heavy.shift()!);
    this.schedule();
  }

  private schedule(): void {
    if (this.running.size > 0 && this.timer === null) {
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        this.tick();
      }, TICK_MS);
    } else if (this.running.size === 0 && this.timer !== null) {
      this.clock.clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private kindDuration(item: Item): number {
    const mb = item.size / 1_000_000;
    const factor = spread(item.path + "#time", 0.8, 1.2);
    switch (item.kind) {
      case "video": return Math.min(20000, 3000 + mb * 60) * factor;
      case "audio": return Math.min(6000, 1000 + mb * 40) * factor;
      case "document": return Math.min(5000, 700 + mb * 120) * factor;
      default: return Math.min(3500, 450 + mb * 250) * factor;
    }
  }

  private begin(job: Job): void {
    const item = this.listed(job.id)!;
    const own = this.files.get(lower(item.path))?.behaviour?.durationMs;
    const durationMs = item.size === 0 ? 100 : Math.max(100, (own ?? this.kindDuration(item)) * this.speed);
    this.running.set(job.id, { ...job, startedAt: this.clock.now(), durationMs, fraction: 0, cancelled: false });
    this.emit("job-progress", { id: job.id, phase: "analyze", fraction: 0 });
  }

  private tick(): void {
    const now = this.clock.now();
    const ended: Result[] = [];
    for (const job of [...this.running.values()]) {
      const item = this.listed(job.id);
      const elapsed = now - job.startedAt;
      let result: Result | null = null;
      if (job.cancelled || !item) {
        result = { id: job.id, state: "cancelled", kept: "original", originalSize: item?.size ?? 0, reason: "cancelled", durationMs: Math.round(elapsed) };
      } else {
        job.fraction = round4(Math.min(1, elapsed / job.durationMs));
        if (job.fraction >= 1) result = this.finish(job, item, elapsed);
        else {
          const f = job.fraction;
          const phase = f < 0.08 ? "analyze" : f < 0.45 ? "search" : f < 0.9 ? "encode" : f < 0.97 ? "verify" : "write";
          this.emit("job-progress", {
            id: job.id, phase, fraction: f, ...(f >= 0.05 ? { etaMs: Math.round((elapsed * (1 - f)) / f) } : {}),
          });
        }
      }
      if (result) {
        this.running.delete(job.id);
        ended.push(result);
      }
    }
    for (const result of ended) {
      this.count(result);
      if (this.listed(result.id)) this.results.set(result.id, result);
      this.emit("job-done", result);
    }
    this.pump();
    if (ended.length > 0) this.emit("queue-state", this.queueState());
  }

  private ratioByKind(item: Item, plan: Plan): number {
    const at = item.path + "#ratio";
    if (item.format === "wav" || item.format === "aiff") {
      return plan.targetFormat === "flac" ? spread(at, 0.5, 0.65) : spread(at, 0.08, 0.14);
    }
    if (item.format === "tiff" || item.format === "bmp") return spread(at, 0.3, 0.55);
    if (item.kind === "video" && plan.engine === "audio") return spread(at, 0.02, 0.08);
    if (item.kind === "image" && plan.engine === "video") return spread(at, 0.08, 0.25);
    if (item.kind === "image") return spread(at, 0.3, 0.72);
    if (item.kind === "video") return spread(at, 0.25, 0.6);
    if (item.kind === "audio") return spread(at, 0.55, 0.85);
    return spread(at, 0.45, 0.9);
  }

  private askedForChange(item: Item, recipe: Recipe): boolean {
    const { info } = item;
    if (item.kind === "image" && recipe.image.maxEdge !== undefined) {
      if (Math.max(info.width ?? 0, info.height ?? 0) > recipe.image.maxEdge) return true;
    }
    if (item.kind === "video") {
      const shorter = Math.min(info.width ?? 0, info.height ?? 0);
      if (recipe.video.maxHeight !== undefined && shorter > recipe.video.maxHeight) return true;
      if (recipe.video.maxFps !== undefined && (info.fps ?? 0) > recipe.video.maxFps + 0.01) return true;
      if (recipe.video.audio === "remove" && info.hasAudio) return true;
    }
    return item.kind === "audio" && recipe.quality.mode === "custom" && recipe.audio.bitrateKbps !== undefined;
  }

  private finish(job: Running, item: Item, elapsed: number): Result {
    const file = this.files.get(lower(item.path));
    const plan = this.plans.get(item.id)!;
    const recipe = this.effectiveRecipe(item.id);
    const durationMs = Math.round(elapsed);
    const base = { id: item.id, originalSize: item.size, durationMs, ...(plan.notes.length ? { notes: plan.notes } : {}) };
    const outcome: Outcome = file?.behaviour?.outcome ?? (hash(item.path + "#fail") < 0.03 ? "fail" : "ok");
    if (outcome === "fail") {
      const media = item.kind === "video" || item.kind === "audio";
      return {
        ...base, state: "failed", kept: "original", reason: "engine_failed",
        message: media ? "ffmpeg exited with status 1: Invalid data found when processing input" : "the file could not be decoded",
      };
    }
    const minimal: Result = { ...base, state: "done", kept: "original", reason: "alreadyMinimal" };
    if (plan.engine === "audio" && plan.action === "compress" && (plan.targetCodec === "pcm" || plan.targetCodec === "alac")) return minimal;
    const ratio = outcome === "minimal" ? 0.985 : file?.behaviour?.ratio ?? this.ratioByKind(item, plan);
    const outputSize = Math.max(1, Math.round(item.size * ratio));
    const saved = item.size - outputSize;
    const keep =
      plan.targetFormat !== item.format || this.askedForChange(item, recipe) || (saved >= 2048 && saved >= item.size * 0.05);
    if (!keep) return minimal;
    if (!plan.outputPath) return { ...base, state: "failed", kept: "original", reason: "name_exhausted", message: "no free output name" };
    const result: Result = { ...base, state: "done", kept: "output", outputPath: plan.outputPath, outputSize };
    if (recipe.quality.mode !== "lossless") {
      let score: Score | undefined;
      if (plan.engine === "image") score = { metric: "ssimulacra2", value: oneDecimal(spread(item.path + "#s", 80, 88)) };
      else if (plan.engine === "video" && plan.targetFormat !== "gif") score = { metric: "vmaf", value: oneDecimal(spread(item.path + "#s", 93, 96.5)) };
      if (score) result.score = score;
    }
    if (recipe.output.mode === "replace") {
      const backupId = `${job.batchId}/${job.index}`;
      const original = file ?? { path: item.path, size: item.size, format: item.format, info: item.info };
      this.backups.set(backupId, { itemId: item.id, original, outputPath: plan.outputPath, restored: false, outputSize });
      this.files.delete(lower(item.path));
      result.backupId = backupId;
    }
    this.otherPaths.add(lower(plan.outputPath));
    return result;
  }

  private queueSeq = 0;

  queueState(): QueueState {
    const run = this.run;
    const finished = run.done + run.failed + run.skipped + run.cancelled;
    let runningSum = 0;
    for (const job of this.running.values()) runningSum += job.fraction;
    const fraction = run.total === 0 ? 0 : round4(Math.min(1, Math.max(0, (finished + runningSum) / run.total)));
    const state: QueueState = {
      running: this.running.size, queued: this.light.length + this.heavy.length, total: run.total, done: run.done,
      failed: run.failed, skipped: run.skipped, cancelled: run.cancelled, bytesBefore: run.bytesBefore,
      bytesAfter: run.bytesAfter, fraction, seq: ++this.queueSeq,
    };
    const elapsed = this.clock.now() - run.startedAt;
    if (this.isActive() && fraction >= 0.01 && elapsed > 0) state.etaMs = Math.round((elapsed * (1 - fraction)) / fraction);
    return state;
  }

  // Backups.

  restore(ids: unknown): Result[] {
    const checked = this.requireListed(ids);
    const results = checked.map((id): Result => {
      const item = this.listed(id)!;
      const backupId = this.results.get(id)?.backupId;
      const backup = backupId === undefined ? undefined : this.backups.get(backupId);
      const failed = (reason: string, message: string): Result => ({
        id, state: "failed", kept: "original", originalSize: item.size, reason, message, durationMs: 0,
      });
      if (!backup) {
        return backupId !== undefined && this.backupsCleared
          ? failed("backup_missing", "the backup was removed")
          : failed("no_backup", "this item has no backup");
      }
      if (backup.restored) return failed("already_restored", "this backup was already restored");
      backup.restored = true;
      this.otherPaths.delete(lower(backup.outputPath));
      this.files.delete(lower(backup.outputPath));
      this.addFile(backup.original);
      let current = item;
      if (item.marker || lower(item.path) !== lower(backup.original.path)) {
        const relPath = item.relPath === undefined ? undefined : item.relPath.replace(/[^/]*$/, nameOf(backup.original.path));
        current = this.makeItem({ ...backup.original, marker: undefined }, id, item.rootId, relPath);
        this.pathIndex.delete(lower(item.path));
        this.pathIndex.set(lower(current.path), id);
        this.items = this.items.map((entry) => (entry.id === id ? current : entry));
        this.byId.set(id, current);
      }
      const result: Result = { id, state: "skipped", kept: "original", originalSize: backup.original.size, reason: "restored", durationMs: 0 };
      this.results.set(id, result);
      return result;
    });
    this.replan(checked);
    return results;
  }

  backupsInfo() {
    const live = [...this.backups.entries()].filter(([, backup]) => !backup.restored);
    return {
      bytes: live.reduce((sum, [, backup]) => sum + backup.original.size, 0),
      batches: new Set(live.map(([id]) => id.slice(0, id.lastIndexOf("/")))).size,
    };
  }

  backupsClear() {
    if (this.isActive()) throw new BackendError("not_allowed", "stored originals cannot be cleared while files are being compressed");
    const batches = new Set([...this.backups.keys()].map((id) => id.slice(0, id.lastIndexOf("/")))).size;
    this.backups.clear();
    this.backupsCleared = true;
    return { removed: batches };
  }

  lightLimitSet(limit: unknown) {
    if (limit === null || limit === undefined) this.lightLimit = this.defaultLightLimit;
    else if (typeof limit === "number" && Number.isInteger(limit) && limit >= 1 && limit <= 64) this.lightLimit = limit;
    else throw new BackendError("invalid_args", `light limit ${String(limit)} is outside 1–64`);
    this.pump();
    return { limit: this.lightLimit };
  }
}
