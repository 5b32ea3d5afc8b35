// Keys for the rendered rows of the virtualised list. A row scrolled into view takes the key, and
// so the elements, of the row that scrolled out at the other end: a scroll step changes a few
// rows' texts instead of building rows and taking others apart.

/**
 * The key of each rendered index (ascending: a block of consecutive rows, and the pinned row,
 * the one holding the keyboard's place, kept when it is outside the block). Keys go by the
 * index's remainder over `span`, at least the block's length, so they are unique within the
 * block. The pinned row keeps its key wherever it is; while it is outside the block, the row in
 * the block that would share that key takes another.
 */
export function slotKeys(indexes: readonly number[], pinned: number, span: number): string[] {
  const others = indexes.filter((index) => index !== pinned);
  const inside = others.length === 0 || (pinned >= others[0]! && pinned <= others[others.length - 1]!);
  return indexes.map((index) => {
    const slot = index % span;
    if (index === pinned || inside || slot !== pinned % span) return `s${slot}`;
    return `a${slot}`;
  });
}

/** The span to key a block by: the longest block seen, so keys change only when it grows. */
export function blockSpan(indexes: readonly number[], pinned: number, previous: number): number {
  const others = indexes.filter((index) => index !== pinned);
  const length = others.length === 0 ? 1 : others[others.length - 1]! - others[0]! + 1;
  return Math.max(previous, length, 1);
}

/**
 * The order to put the keyed rows in the page: by slot, whatever their indexes. Rows are placed
 * by their transforms, so the page's order is free; kept by slot, a scroll step only changes
 * the rows that took new files, where in index order it would move one row's elements from one
 * end of the list to the other for each row scrolled in.
 */
export function slotOrder(keys: readonly string[]): number[] {
  const slot = (key: string) => Number(key.slice(1));
  return keys
    .map((_, i) => i)
    .sort((a, b) => slot(keys[a]!) - slot(keys[b]!) || (keys[a]! < keys[b]! ? -1 : keys[a]! > keys[b]! ? 1 : 0));
}

/**
 * The rows from `first` to `last`, lengthened to `least` rows (down, then up at the list's end)
 * where the list has them: a block whose length changes with the scroll offset would take one
 * row apart and build it again at every other step.
 */
export function steadyBlock(first: number, last: number, least: number, count: number): number[] {
  let to = Math.min(last, count - 1);
  let from = Math.max(0, first);
  if (to < from) return [];
  while (to - from + 1 < least && to < count - 1) to += 1;
  while (to - from + 1 < least && from > 0) from -= 1;
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}
