import { afterEach, describe, expect, it, vi } from "vitest";
import { HELD_PICTURES_PER_FRAME, waitPictureTurn } from "./Thumb";

describe("held pictures' turns", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("come a few a frame in the callers' order, a cancelled caller never, and all of them", () => {
    const frames: Array<() => void> = [];
    vi.stubGlobal("requestAnimationFrame", (run: () => void) => frames.push(run));
    const granted: number[] = [];
    const count = 2 * HELD_PICTURES_PER_FRAME + 2;
    const cancels = Array.from({ length: count }, (_, i) => waitPictureTurn(() => granted.push(i)));
    expect(granted).toEqual([]);
    cancels[1]!();
    const perFrame: number[][] = [];
    while (frames.length > 0) {
      const before = granted.length;
      frames.shift()!();
      perFrame.push(granted.slice(before));
    }
    expect(perFrame.every((grants) => grants.length <= HELD_PICTURES_PER_FRAME)).toBe(true);
    expect(granted).toEqual(Array.from({ length: count }, (_, i) => i).filter((i) => i !== 1));
    // A caller after the queue ran dry starts it again.
    waitPictureTurn(() => granted.push(count));
    frames.shift()!();
    expect(granted.at(-1)).toBe(count);
  });
});
