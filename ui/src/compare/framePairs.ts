// Frame pairs of the video page, loaded one at a time, the newest wanted time next.

import type { Backend } from "../backend/types";
import type { Item } from "../ipc/records";
import type { Preloader } from "./preload";

export interface FramePair {
  t: number;
  left: string | null;
  right: string | null;
}

export interface FramePairOptions {
  backend: Pick<Backend, "frameUrl">;
  item: Pick<Item, "id">;
  versions: { original: string; output: string };
  onPair(pair: FramePair): void;
  /** Told true when a pair starts loading and false when the loader has caught up. */
  onBusy?(busy: boolean): void;
  preload: Preloader;
}

export class FramePairLoader {
  private wanted: number | null = null;
  private busy = false;
  private disposed = false;
  private last: number | null = null;

  constructor(private readonly options: FramePairOptions) {}

  want(t: number): void {
    this.wanted = Math.max(0, Math.round(t));
    if (!this.busy) void this.load();
  }

  dispose(): void {
    this.disposed = true;
  }

  private async load(): Promise<void> {
    this.busy = true;
    this.options.onBusy?.(true);
    try {
      while (!this.disposed && this.wanted !== null && this.wanted !== this.last) {
        const t = this.wanted;
        const { backend, item, versions, preload } = this.options;
        const side = async (which: "original" | "output", version: string) => {
          try {
            return await preload(await backend.frameUrl(item, which, t, version));
          } catch {
            return null;
          }
        };
        const [left, right] = await Promise.all([side("original", versions.original), side("output", versions.output)]);
        this.last = t;
        if (!this.disposed) this.options.onPair({ t, left, right });
      }
    } finally {
      this.busy = false;
      if (!this.disposed) this.options.onBusy?.(false);
    }
  }
}

/** The shown pair after a report: a side that failed keeps its previous picture. */
export function mergeFramePair(shown: FramePair | null, pair: FramePair): FramePair {
  return { t: pair.t, left: pair.left ?? shown?.left ?? null, right: pair.right ?? shown?.right ?? null };
}
