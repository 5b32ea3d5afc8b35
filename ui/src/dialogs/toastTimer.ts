// A toast's time: 5000 ms that stand still while the pointer is over it.

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
  now(): number;
}

export const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export class ToastTimer {
  private handle: unknown = null;
  private left: number;
  private started = 0;

  constructor(ms: number, private readonly onDone: () => void, private readonly timers: Timers = realTimers) {
    this.left = ms;
    this.resume();
  }

  pause(): void {
    if (this.handle === null) return;
    this.timers.clear(this.handle);
    this.handle = null;
    this.left = Math.max(0, this.left - (this.timers.now() - this.started));
  }

  resume(): void {
    if (this.handle !== null) return;
    this.started = this.timers.now();
    this.handle = this.timers.set(() => {
      this.handle = null;
      this.onDone();
    }, this.left);
  }

  stop(): void {
    if (this.handle !== null) this.timers.clear(this.handle);
    this.handle = null;
  }
}
