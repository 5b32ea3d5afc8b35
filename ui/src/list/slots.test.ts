import { describe, expect, it } from "vitest";
import { blockSpan, slotKeys, slotOrder, steadyBlock } from "./slots";

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const keyed = (indexes: number[], pinned: number, span: number) => {
  const keys = slotKeys(indexes, pinned, span);
  return new Map(indexes.map((index, i) => [index, keys[i]!]));
};

describe("row slot keys", () => {
  it("gives a row scrolled in the key of the row scrolled out, the pinned row its own", () => {
    const cases: Array<[string, number[], number[], number]> = [
      ["no pinned row in view", range(0, 9), range(3, 12), -1],
      ["the pinned row inside", range(10, 19), range(13, 22), 15],
      ["the pinned row left above", [2, ...range(10, 19)], [2, ...range(13, 22)], 2],
    ];
    for (const [name, before, after, pinned] of cases) {
      const span = blockSpan(before, pinned, 0);
      expect(span, name).toBe(10);
      const was = keyed(before, pinned, span);
      const now = keyed(after, pinned, span);
      expect(new Set(now.values()).size, name).toBe(after.length);  // unique
      const gone = before.filter((index) => !after.includes(index)).map((index) => was.get(index));
      const came = after.filter((index) => !before.includes(index)).map((index) => now.get(index));
      expect(came.sort(), name).toEqual(gone.sort());  // the rows that came took the keys of those gone
      for (const index of after.filter((i) => before.includes(i))) expect(now.get(index), name).toBe(was.get(index));
    }
  });

  it("keeps the pinned row's key as it leaves the block, and lends the block another", () => {
    const inside = keyed(range(0, 9), 3, 10);
    const outside = keyed([3, ...range(5, 14)], 3, 10);
    expect(outside.get(3)).toBe(inside.get(3));
    expect(outside.get(13)).not.toBe(outside.get(3));
    expect(new Set(outside.values()).size).toBe(11);
  });

  it("spans the longest block seen", () => {
    expect(blockSpan(range(0, 9), -1, 0)).toBe(10);
    expect(blockSpan(range(0, 7), -1, 10)).toBe(10);
    expect(blockSpan([1, ...range(40, 51)], 1, 10)).toBe(12);
    expect(blockSpan([], -1, 0)).toBe(1);
  });

  it("orders the rows so that scrolling never moves one among the others", () => {
    // Scrolled down a row at a time, then back up, with the pinned row inside, left above, and
    // none: the rows kept from one step to the next stay in the same order.
    for (const pinned of [-1, 2, 15]) {
      const span = 10;
      const steps = [...range(0, 30), ...range(0, 29).reverse()];
      let before: string[] | null = null;
      for (const first of steps) {
        const block = range(first, first + 9);
        const indexes = pinned >= 0 && !block.includes(pinned) ? [...block, pinned].sort((a, b) => a - b) : block;
        const keys = slotKeys(indexes, pinned, span);
        const order = slotOrder(keys).map((i) => keys[i]!);
        expect(new Set(order).size).toBe(keys.length);
        if (before) {
          const kept = order.filter((key) => before!.includes(key));
          expect(kept, `pinned ${pinned}, first ${first}`).toEqual(before.filter((key) => kept.includes(key)));
        }
        before = order;
      }
    }
    // A list that fits in one block keeps the rows' own order.
    const keys = slotKeys(range(0, 5), 0, 6);
    expect(slotOrder(keys)).toEqual(range(0, 5));
  });

  it("keeps the block as long as the longest seen, within the list", () => {
    const cases: Array<[string, [number, number, number, number], number[]]> = [
      ["long enough", [10, 19, 8, 100], range(10, 19)],
      ["lengthened down", [10, 16, 10, 100], range(10, 19)],
      ["lengthened up at the end", [93, 99, 10, 100], range(90, 99)],
      ["a list shorter than the block", [0, 4, 10, 5], range(0, 4)],
      ["an empty list", [0, -1, 10, 0], []],
    ];
    for (const [name, [first, last, least, count], want] of cases) expect(steadyBlock(first, last, least, count), name).toEqual(want);
  });
});
