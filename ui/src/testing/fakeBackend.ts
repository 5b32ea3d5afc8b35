// A Backend for store tests: every operation is a mock that refuses until a test gives it an
// answer, and events are emitted by hand.

import { vi, type Mock } from "vitest";
import { BackendError, type Backend, type BackendEventName, type BackendEvents } from "../backend/types";
import type { Item, QueueState, Recipe, Result } from "../ipc/records";
import { defaultRecipe } from "../ipc/tables";

type Mocked<T> = { [K in keyof T]: T[K] extends (...args: infer A) => infer R ? Mock<(...args: A) => R> : T[K] };

export type FakeBackend = Mocked<Required<Backend>> & {
  emit<E extends BackendEventName>(event: E, payload: BackendEvents[E]): void;
  listeners(event: BackendEventName): number;
};

export function createFakeBackend(): FakeBackend {
  const handlers = new Map<string, Set<(payload: never) => void>>();
  const refuse = () => vi.fn(async () => {
    throw new BackendError("not_implemented", "no answer in this test");
  });
  const fake = {
    itemsAdd: refuse(), itemsRemove: refuse(), itemsClear: refuse(), itemsList: refuse(), recipeGet: refuse(),
    recipeSet: refuse(), overrideSet: refuse(), plans: refuse(), start: refuse(), stop: refuse(), redo: refuse(),
    restore: refuse(), queueState: refuse(), housekeeping: refuse(), previewEncode: refuse(), backupsInfo: refuse(),
    backupsClear: refuse(), lightLimitSet: refuse(), appInfo: refuse(), enginesInfo: refuse(), revealPath: refuse(),
    revealBackups: refuse(), revealNotices: refuse(), updateStatus: refuse(), updateCheck: refuse(),
    updateInstall: refuse(), supportStatus: refuse(), supportDismiss: refuse(), supportOpen: refuse(),
    itemsAddFiles: refuse(),
    thumbnailUrl: vi.fn(() => ""),
    pictureUrl: vi.fn(async () => null),
    frameUrl: vi.fn(async () => null),
    previewUrl: vi.fn(async () => null),
    on: vi.fn((event: string, handler: (payload: never) => void) => {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    }),
    onUpdateProgress: vi.fn(() => () => undefined),
    emit(event: string, payload: unknown) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload as never);
    },
    listeners: (event: string) => handlers.get(event)?.size ?? 0,
  };
  return fake as unknown as FakeBackend;
}

export function makeItem(id: string, extra: Partial<Item> = {}): Item {
  return {
    id, path: `/p/${id}.jpg`, name: `${id}.jpg`, dir: "/p", ext: "jpg", kind: "image", format: "jpeg",
    size: 1000, modifiedAt: 0, info: {}, supported: true, ...extra,
  };
}

export function makeResult(id: string, extra: Partial<Result> = {}): Result {
  return { id, state: "done", kept: "output", originalSize: 1000, outputSize: 500, durationMs: 10, ...extra };
}

export function makeQueue(extra: Partial<QueueState> = {}): QueueState {
  return {
    running: 0, queued: 0, total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0,
    bytesBefore: 0, bytesAfter: 0, fraction: 0, ...extra,
  };
}

export function listReply(items: Item[], results: Result[] = []) {
  return { items, plans: [], results, overrides: [] };
}

export const recipe = (): Recipe => defaultRecipe();
