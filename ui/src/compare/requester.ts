// Trial previews: edits within the delay send one request; only the newest answer counts.

import type { Backend } from "../backend/types";
import { toBackendError, type BackendError } from "../backend/types";
import type { FileFormat, PatchObject, Score } from "../ipc/records";
import type { Preloader } from "./preload";

export interface PreviewPicture {
  key: string;
  url: string | null;
  size: number;
  format: FileFormat;
  score?: Score;
}

export interface RequesterOptions {
  backend: Pick<Backend, "previewEncode" | "previewUrl">;
  onResult(preview: PreviewPicture): void;
  onPending(pending: boolean): void;
  onError(error: BackendError): void;
  preload: Preloader;
  delayMs?: number;
  timers?: { set(callback: () => void, ms: number): unknown; clear(handle: unknown): void };
}

export class PreviewRequester {
  private timer: unknown = null;
  private sequence = 0;
  private readonly timers;

  constructor(private readonly options: RequesterOptions) {
    this.timers = options.timers ?? {
      set: (callback: () => void, ms: number) => setTimeout(callback, ms),
      clear: (handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
  }

  request(id: string, patch: PatchObject, atOnce = false): void {
    this.clearTimer();
    const number = ++this.sequence;
    this.options.onPending(true);
    if (atOnce) void this.run(number, id, patch);
    else this.timer = this.timers.set(() => {
      this.timer = null;
      void this.run(number, id, patch);
    }, this.options.delayMs ?? 250);
  }

  cancel(): void {
    this.clearTimer();
    this.sequence += 1;
    this.options.onPending(false);
  }

  dispose(): void {
    this.cancel();
  }

  private clearTimer(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private async run(number: number, id: string, patch: PatchObject): Promise<void> {
    const stale = () => number !== this.sequence;
    try {
      const result = await this.options.backend.previewEncode(id, patch);
      if (stale()) return;
      const address = await this.options.backend.previewUrl(result.key);
      const url = await this.options.preload(address);
      if (stale()) return;
      this.options.onResult({
        key: result.key, url, size: result.size, format: result.format, ...(result.score ? { score: result.score } : {}),
      });
      this.options.onPending(false);
    } catch (error) {
      if (stale()) return;
      this.options.onPending(false);
      const failure = toBackendError(error);
      if (failure.code !== "cancelled") this.options.onError(failure);
    }
  }
}
