// Deterministic stand-ins for chance: the same text always gives the same figure.

/** 32-bit FNV-1a over UTF-16 code units, scaled to [0, 1). */
export function hash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h / 4294967296;
}

export function spread(text: string, low: number, high: number): number {
  return low + hash(text) * (high - low);
}

export const oneDecimal = (value: number) => Math.round(value * 10) / 10;

/** Time source and timer of the fake; tests pass their own. */
export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const pageClock: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};
