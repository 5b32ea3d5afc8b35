// The browser-mode Backend over one MockCore: every operation answers on the next turn, and
// rules broken inside the fake reject with the real back end's codes.

import type { EngineInfo, Item, PatchObject, PreviewResult, UpdateProgress } from "../../ipc/records";
import { BackendError, toBackendError, type Backend } from "../types";
import { MockCore, type MockCoreOptions, type SimFile } from "./core";
import { applyBusy, applyDemo, applyEarlierBackups, simulateDrop } from "./fixtures";
import { PagePictures, canDraw } from "./pictures";
import { keepsOutput, previewDelay, previewFigures, previewKey } from "./preview";
import { applyRecipePatch } from "./recipe";
import { MOCK_VERSION, createSupportFake, createUpdaterFake, supportMode, updaterMode, type SupportMode, type UpdaterMode } from "./scripted";

export interface MockOptions extends MockCoreOptions {
  fixture?: string | null;
  backups?: string | null;
  updater?: UpdaterMode;
  support?: SupportMode;
  updateDelayMs?: number;
}

export interface MockBackend extends Backend {
  itemsAddFiles(files: File[]): Promise<Item[]>;
  simulateDrop(count?: number): Promise<Item[]>;
  core: MockCore;
  family: ReturnType<typeof createSupportFake>;
}

const ENGINE_FOLDER = "/mock/Quillmark.app/Contents/MacOS";

function engineReport(): EngineInfo[] {
  const tool = (name: string, version: string, encoders: string[] = [], filters: string[] = []): EngineInfo => ({
    name, ok: true, path: `${ENGINE_FOLDER}/${name}`, version, encoders, filters, error: null,
  });
  return [
    tool("ffmpeg", "9.0.2",
      ["libx264", "libx265", "libsvtav1", "libvpx-vp9", "hevc_videotoolbox", "h264_videotoolbox", "aac", "aac_at", "libopus", "libmp3lame", "flac", "alac", "pcm_s16le"],
      ["scale", "libvmaf", "fps", "format"]),
    tool("ffprobe", "9.0.2"),
    tool("gifsicle", "1.96"),
    tool("pngquant", "3.0.3"),
  ];
}

const IMAGE_NAME = /\.(jpe?g|png|gif|webp|avif|bmp|svg|heic|heif|tiff?)$/i;

/** Runs an operation so that it settles on a later turn; thrown values become BackendErrors. */
function answer<T>(run: () => T): Promise<T> {
  return Promise.resolve().then(run).catch((error: unknown) => {
    throw toBackendError(error);
  });
}

export function createMockBackend(options: MockOptions = {}): MockBackend {
  const core = new MockCore(options);
  const pictures = new PagePictures();
  const updateListeners = new Set<(payload: UpdateProgress) => void>();
  const updater = createUpdaterFake(options.updater ?? "off", core.clock, (done, total) => {
    for (const listener of [...updateListeners]) listener({ done, total });
  }, options.updateDelayMs);
  const family = createSupportFake(options.support ?? "off", core.clock);
  const pendingPreviews = new Map<string, { reject: (error: BackendError) => void; timer: unknown }>();
  const cancelledPreview = () => new BackendError("cancelled", "a newer preview replaced this one");

  const item = (id: string): Item => {
    const found = core.itemById(id);
    if (!found) throw new BackendError("not_found", `no item ${JSON.stringify(id)}`);
    return found;
  };
  const blobOf = (entry: Item): Blob | undefined => core.files.get(entry.path.toLowerCase())?.blob ?? backupBlob(entry);
  const backupBlob = (entry: Item): Blob | undefined => {
    const backupId = core.results.get(entry.id)?.backupId;
    return backupId ? core.backups.get(backupId)?.original.blob : undefined;
  };

  async function previewEncode(id: string, patch: PatchObject): Promise<PreviewResult> {
    await Promise.resolve();
    const entry = item(id);
    const recipe = applyRecipePatch(core.effectiveRecipe(id), patch, "a preview patch must be an object");
    const plan = core.planWith(entry, recipe);
    if (entry.kind !== "image" || plan.engine !== "image" || plan.action === "skip" || !core.engines.has("image")) {
      throw new BackendError("unsupported", "previews are for images");
    }
    pendingPreviews.get(id)?.reject(cancelledPreview());
    const number = core.nextPreview++;
    const key = previewKey(entry.path, number);
    const figures = previewFigures(entry, plan, recipe, key);
    const settled = new Promise<PreviewResult>((resolve, reject) => {
      const timer = core.clock.setTimeout(() => {
        if (pendingPreviews.get(id)?.timer === timer) pendingPreviews.delete(id);
        resolve(figures);
      }, previewDelay(entry.size, core.speed));
      pendingPreviews.set(id, {
        timer,
        reject: (error) => {
          core.clock.clearTimeout(timer);
          pendingPreviews.delete(id);
          reject(error);
        },
      });
    });
    const result = await settled;
    if (!canDraw()) return result;
    const blob = blobOf(entry);
    const original = result.size === entry.size && result.format === entry.format && result.score === undefined;
    if (original) {
      const url = await pictures.original(entry, blob, `${entry.size}-${entry.modifiedAt}`);
      if (url) pictures.keepPreview(id, key, url);
    } else {
      const encoded = await pictures.encode(entry, blob, result.format, recipe);
      if (core.nextPreview - 1 !== number && pendingPreviews.has(id)) throw cancelledPreview();
      if (encoded) {
        pictures.keepPreview(id, key, encoded.url);
        if (blob && (result.format === "jpeg" || result.format === "webp")) {
          if (keepsOutput(entry, result.format, encoded.size)) return { ...result, size: encoded.size };
          return { key, size: entry.size, format: entry.format };
        }
      }
    }
    return result;
  }

  async function itemsAddFiles(files: File[]): Promise<Item[]> {
    await Promise.resolve();
    const folder = `/Users/mock/Dropped/${core.nextDroppedBatch++}`;
    const tops: string[] = [];
    for (const file of files) {
      const relative = (file as File & { webkitRelativePath?: string }).webkitRelativePath || file.name;
      const path = `${folder}/${relative}`;
      const isImage = file.type.startsWith("image/") || IMAGE_NAME.test(file.name);
      const sim: SimFile = { path, size: file.size, ...(isImage && file.size > 0 ? { blob: file } : {}) };
      core.addFile(sim);
      const top = `${folder}/${relative.split("/")[0]}`;
      if (!tops.includes(top)) tops.push(top);
    }
    return core.itemsAdd(tops);
  }

  const backend: MockBackend = {
    core,
    family,
    itemsAdd: (paths) => answer(() => core.itemsAdd(paths)),
    itemsRemove: (ids) => answer(() => void core.itemsRemove(ids)),
    itemsClear: () => answer(() => void core.itemsClear()),
    itemsList: () => answer(() => structuredClone(core.itemsList())),
    recipeGet: () => answer(() => structuredClone(core.recipe)),
    recipeSet: (patch) => answer(() => structuredClone(core.recipeSet(patch))),
    overrideSet: (ids, patch) => answer(() => structuredClone(core.overrideSet(ids, patch))),
    plans: (ids) => answer(() => structuredClone(core.plansOf(ids))),
    start: (ids) => answer(() => core.start(ids)),
    stop: (ids) => answer(() => core.stop(ids)),
    redo: (ids) => answer(() => core.redo(ids)),
    restore: (ids) => answer(() => structuredClone(core.restore(ids))),
    queueState: () => answer(() => core.queueState()),
    housekeeping: () => answer(() => ({ removed: 0 })),
    previewEncode: (id, patch) =>
      previewEncode(id, patch).catch((error: unknown) => {
        throw toBackendError(error);
      }),
    backupsInfo: () => answer(() => core.backupsInfo()),
    backupsClear: () => answer(() => core.backupsClear()),
    lightLimitSet: (limit) => answer(() => core.lightLimitSet(limit)),

    appInfo: () => answer(() => ({ name: "Quillmark", version: MOCK_VERSION })),
    enginesInfo: () => answer(engineReport),
    revealPath: () => answer(() => undefined),
    revealBackups: () => answer(() => undefined),
    revealNotices: () => answer(() => undefined),
    updateStatus: () => updater.status(),
    updateCheck: () => updater.check(),
    updateInstall: () => updater.install(),
    supportStatus: () => family.status(),
    supportDismiss: () => family.dismiss(),
    supportOpen: () => family.open(),

    thumbnailUrl(entry) {
      const listed = core.itemById(entry.id);
      return listed && listed.kind === "image" ? pictures.thumbnail(blobOf(listed)) : "";
    },
    async pictureUrl(entry, side, version) {
      const listed = core.itemById(entry.id);
      if (!listed) return null;
      if (side === "original") return pictures.original(listed, blobOf(listed), version);
      const result = core.results.get(listed.id);
      if (result?.state !== "done" || result.kept !== "output") return null;
      const format = core.plans.get(listed.id)?.targetFormat ?? listed.format;
      return pictures.output(listed, blobOf(listed), format, core.effectiveRecipe(listed.id), version);
    },
    async frameUrl(entry, side, t, version) {
      const listed = core.itemById(entry.id);
      if (!listed) return null;
      if (side === "output") {
        const result = core.results.get(listed.id);
        if (result?.state !== "done" || result.kept !== "output") return null;
      }
      return pictures.frame(listed, side, t, version);
    },
    previewUrl: async (key) => pictures.preview(key),

    on: (event, handler) => core.on(event, handler as (payload: unknown) => void),
    onUpdateProgress(handler) {
      updateListeners.add(handler);
      return () => {
        updateListeners.delete(handler);
      };
    },

    itemsAddFiles,
    simulateDrop: (count) => answer(() => simulateDrop(core, count)).then((added) => added),
  };

  if (options.fixture === "demo") applyDemo(core);
  else if (options.fixture === "busy") applyBusy(core);
  if (options.backups === "earlier") applyEarlierBackups(core);
  return backend;
}

/** Options from the page address: fixture, backups, updater and support. */
export function pageOptions(search: string): MockOptions {
  const params = new URLSearchParams(search);
  return {
    fixture: params.get("fixture"),
    backups: params.get("backups"),
    updater: updaterMode(params.get("updater")),
    support: supportMode(params.get("support")),
  };
}
