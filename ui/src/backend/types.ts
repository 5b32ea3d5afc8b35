import type {
  AppInfo,
  BackupsInfo,
  EngineInfo,
  Item,
  ItemsList,
  JobProgress,
  PatchObject,
  Plan,
  PreviewResult,
  QueueState,
  Recipe,
  RecipeReply,
  Removed,
  Result,
  ScanProgress,
  SupportStatus,
  UpdateCheck,
  UpdateInstall,
  UpdateProgress,
  UpdateStatus,
} from "../ipc/records";

/** The page's own version, shown when the back end cannot tell its own. */
export const APP_VERSION = "0.6.0";

/** The one error of every back-end operation: a back-end code, or "ipc", "invalid_response", "internal". */
export class BackendError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "BackendError";
    this.code = code;
  }
}

/** Turns any thrown value into a BackendError; values that are not one get `code`. */
export function toBackendError(error: unknown, code = "internal"): BackendError {
  if (error instanceof BackendError) return error;
  if (error instanceof Error) return new BackendError(code, error.message);
  if (error !== null && typeof error === "object") {
    try {
      return new BackendError(code, JSON.stringify(error));
    } catch {
      // not serialisable: fall through
    }
  }
  return new BackendError(code, String(error));
}

export interface BackendEvents {
  "job-progress": JobProgress;
  "job-done": Result;
  "queue-state": QueueState;
  "scan-progress": ScanProgress;
}
export type BackendEventName = keyof BackendEvents;

export type PictureSide = "original" | "output";

export interface Backend {
  itemsAdd(paths: string[]): Promise<Item[]>;
  itemsRemove(ids: string[]): Promise<void>;
  itemsClear(): Promise<void>;
  itemsList(): Promise<ItemsList>;
  recipeGet(): Promise<Recipe>;
  recipeSet(patch: PatchObject): Promise<RecipeReply>;
  overrideSet(ids: string[], patch: PatchObject | null): Promise<Plan[]>;
  plans(ids?: string[]): Promise<Plan[]>;
  start(ids?: string[]): Promise<QueueState>;
  stop(ids?: string[]): Promise<QueueState>;
  redo(ids: string[]): Promise<QueueState>;
  restore(ids: string[]): Promise<Result[]>;
  queueState(): Promise<QueueState>;
  housekeeping(days?: number): Promise<Removed>;
  previewEncode(id: string, patch: PatchObject): Promise<PreviewResult>;
  backupsInfo(): Promise<BackupsInfo>;
  backupsClear(): Promise<Removed>;
  lightLimitSet(limit: number | null): Promise<{ limit: number }>;

  appInfo(): Promise<AppInfo>;
  enginesInfo(): Promise<EngineInfo[]>;
  revealPath(path: string): Promise<void>;
  revealBackups(): Promise<void>;
  revealNotices(): Promise<void>;
  updateStatus(): Promise<UpdateStatus>;
  updateCheck(): Promise<UpdateCheck>;
  updateInstall(): Promise<UpdateInstall>;
  supportStatus(): Promise<SupportStatus>;
  supportDismiss(): Promise<SupportStatus>;
  supportOpen(): Promise<void>;

  thumbnailUrl(item: Pick<Item, "id" | "size" | "modifiedAt">): string;
  pictureUrl(item: Pick<Item, "id">, side: PictureSide, version: string): Promise<string | null>;
  frameUrl(item: Pick<Item, "id">, side: PictureSide, t: number, version: string): Promise<string | null>;
  previewUrl(key: string): Promise<string | null>;

  on<E extends BackendEventName>(event: E, handler: (payload: BackendEvents[E]) => void): () => void;
  onUpdateProgress(handler: (payload: UpdateProgress) => void): () => void;

  /** Browser mode only: adds dropped file objects. */
  itemsAddFiles?(files: File[]): Promise<Item[]>;
}
