// The virtualised file list: rows 60 px apart, 8 extra on each side, the active row always kept,
// entry motion for fresh batches, collapse motion when rows go, and the add row last.

import { useDeferredValue, useEffect, useMemo, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { observeElementRect, useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";
import { motion } from "motion/react";
import { Plus } from "lucide-react";
import { useT } from "../i18n/locale";
import { app, useList, useSelection, useView } from "../stores/app";
import { MOTION_LIMIT, useReducedMotion } from "../stores/appearance";
import { actions as registry } from "../controls/registry";
import { openMenu, type MenuEntry } from "../controls/menu";
import { mac } from "../controls/platform";
import { Row, type RowHandlers, ACTION_HINTS } from "./Row";
import { codeText, translate } from "../i18n/translate";
import { copyText } from "../controls/clipboard";
import { ACTION_KEYS, availableActions, failureReport, type RowAction } from "./rows";
import { visibleItems } from "./targets";
import { listController } from "./controller";
import { noteScroll } from "./scrolling";
import { blockSpan, slotKeys, slotOrder, steadyBlock } from "./slots";

export const ROW_STEP = 60;
export const OVERSCAN = 8;
const ADD_KEY = "__add";
const ADD_ROW_ID = "qm-row-add";
const rowDomId = (key: string) => `qm-row-${key}`;
const FALLBACK_RECT = { width: 1000, height: 4000 };
const ENTRY_ROWS = 8;
// Rows drawn in each step of the list's first build, a frame apart: each new row's first
// drawing is slow (a few ms of the web view's style and layout, more with a busy processor).
// The last steps add the rows around the screen, half of them at a time.
const BUILD_ROWS = [0, 3, 6, 9, 12, Infinity, Infinity, Infinity];
const BUILD_STEPS = BUILD_ROWS.length - 1;

/**
 * The rendered range: at least `least` rows, and the pinned row's index (the active row, else
 * the first) kept in it.
 */
export function rangeWithActive(range: Range, pinned: number, least = 0): number[] {
  const first = Math.max(range.startIndex - range.overscan, 0);
  const indexes = steadyBlock(first, range.endIndex + range.overscan, least, range.count);
  if (pinned >= 0 && !indexes.includes(pinned)) {
    indexes.push(pinned);
    indexes.sort((a, b) => a - b);
  }
  return indexes;
}

// Before the list is measured, its first render assumes the window's height: a taller guess
// would mount, and shape the text of, rows that are never on screen.
function firstRect(): { width: number; height: number } {
  return typeof window !== "undefined" && window.innerHeight > 0 ? { width: window.innerWidth, height: window.innerHeight } : FALLBACK_RECT;
}

function observeRect(instance: Virtualizer<HTMLDivElement, Element>, cb: (rect: { width: number; height: number }) => void) {
  return observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : FALLBACK_RECT));
}

export function FileList() {
  const t = useT();
  const items = useList((state) => state.items);
  // A new recipe changes the rows' estimates; they follow after the options panel has answered.
  const recipe = useDeferredValue(useList((state) => state.recipe));
  const filter = useView((state) => state.filter);
  const state = app().list.get();
  const visible = useMemo(() => visibleItems({ ...state, items }, filter), [items, filter]); // eslint-disable-line react-hooks/exhaustive-deps
  const ids = useMemo(() => visible.map((item) => item.id), [visible]);
  const active = useSelection((s) => s.active);
  const reduced = useReducedMotion();
  const scrollRef = useRef<HTMLDivElement>(null);
  const [collapsing, setCollapsing] = useState(false);
  const previousCount = useRef(ids.length);

  const activeIndex = active === null ? -1 : ids.indexOf(active);
  // The row that holds the keyboard's place (the tabbable one) stays mounted, under one key.
  const pinned = activeIndex >= 0 ? activeIndex : ids.length > 0 ? 0 : -1;
  const span = useRef(0);
  const longest = useRef(0);
  // The list's first build is spread over frames, so that no frame in which a first add's rows
  // land holds all of it: the page around the list first, then the first rows on screen, the
  // rest of them, and the rows around them.
  // An add's list is shown while its files are probed: the steps begin with its first rows.
  const [built, setBuilt] = useState(0);
  const hasRows = ids.length > 0;
  useEffect(() => {
    if (!hasRows || built === BUILD_STEPS) return undefined;
    const frame = requestAnimationFrame(() => setBuilt(built + 1));
    return () => cancelAnimationFrame(frame);
  }, [hasRows, built]);
  const overscan = built === BUILD_STEPS ? OVERSCAN : built === BUILD_STEPS - 1 ? OVERSCAN / 2 : 0;
  // The grid is busy while its first build goes on: the rows around the screen come last.
  const building = hasRows && built < BUILD_STEPS;
  const [initialRect] = useState(firstRect);
  const virtualizer = useVirtualizer({
    count: ids.length + 1,
    getScrollElement: () => scrollRef.current,
    // Rows keep their places' default keys: a key function made anew in each render would
    // have the virtualizer measure all the rows again on every scroll step.
    estimateSize: () => ROW_STEP,
    overscan,
    // The same number of rows from one scroll offset to the next, where the range's length
    // goes up and down by one with the offset: a row more, up to the longest block yet.
    rangeExtractor: (range) => {
      const length = Math.min(range.endIndex + range.overscan, range.count - 1) - Math.max(range.startIndex - range.overscan, 0) + 1;
      longest.current = Math.max(longest.current, length);
      return rangeWithActive(range, pinned, Math.min(longest.current, length + 1));
    },
    initialRect,
    observeElementRect: observeRect,
    // A scroll renders with the frame's other updates, not once more inside the scroll event.
    useFlushSync: false,
  });

  useEffect(() => {
    listController.setVisible(ids);
    app().selection.prune(ids);
    if (ids.length < previousCount.current) {
      setCollapsing(true);
      const timer = setTimeout(() => setCollapsing(false), 260);
      previousCount.current = ids.length;
      return () => clearTimeout(timer);
    }
    previousCount.current = ids.length;
    return undefined;
  }, [ids]);

  useEffect(() => {
    listController.attach({
      scrollToIndex: (index) => virtualizer.scrollToIndex(index, { align: "auto" }),
      element: () => scrollRef.current,
      scrollToNew: (id) => {
        const index = listController.visible().indexOf(id);
        const element = scrollRef.current;
        if (index < 0 || !element) return;
        const offset = index * ROW_STEP;
        element.scrollTop = offset < element.clientHeight / 2 ? 0 : offset;
      },
    });
    return app().actions.onItemsAdded((id) => requestAnimationFrame(() => listController.scrollToNew(id)));
  }, [virtualizer]);

  const handlers = useMemo<RowHandlers>(() => ({
    press(id, event: PointerEvent | MouseEvent) {
      if (event.button !== 0) return;
      const toggle = mac ? event.metaKey : event.ctrlKey;
      app().selection.click(id, listController.visible(), { toggle, shift: event.shiftKey });
    },
    actionPress(id, event) {
      if (event.button !== 0) return;
      if (!app().selection.get().selected.has(id)) app().selection.click(id, listController.visible());
    },
    action(id, action: RowAction) {
      listController.runRowAction(action, [id]);
    },
    contextMenu(id, event) {
      event.preventDefault();
      const selection = app().selection;
      if (!selection.get().selected.has(id)) selection.click(id, listController.visible());
      const rows = selection.selectedInOrder(listController.visible());
      const locale = app().locale.store.getState().locale;
      const available = availableActions(app().list.get(), rows);
      if (available.length === 0) return;
      const report = failureReport(app().list.get(), rows, (code) => codeText(locale, code));
      let x = event.clientX;
      let y = event.clientY;
      if (x === 0 && y === 0) {
        const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
        x = box.left + 48;
        y = box.top + box.height / 2;
      }
      openMenu({
        label: translate(locale, "menu.label"),
        x,
        y,
        entries: available.map((action): MenuEntry => ({
          key: action,
          text: translate(locale, ACTION_KEYS[action]),
          ...(ACTION_HINTS[action] ? { hint: ACTION_HINTS[action] } : {}),
          run: () => listController.runRowAction(action, rows),
        })).concat(report ? [{ key: "copyError", text: translate(locale, "action.copyError"), run: () => copyText(report) }] : []),
      });
    },
  }), []);

  const entries = virtualizer.getVirtualItems().slice(0, BUILD_ROWS[built]);
  const rowIndexes = entries.map((entry) => entry.index).filter((index) => index < ids.length);
  span.current = blockSpan(rowIndexes, pinned, span.current);
  const rowKeys = slotKeys(rowIndexes, pinned, span.current);
  const keys = new Map(rowIndexes.map((index, i) => [index, rowKeys[i]!]));
  // The rows in slot order, the add row last.
  const byIndex = new Map(entries.map((entry) => [entry.index, entry]));
  const ordered = slotOrder(rowKeys).map((i) => byIndex.get(rowIndexes[i]!)!);
  const addEntry = entries.find((entry) => entry.index === ids.length);
  if (addEntry) ordered.push(addEntry);
  // Assistive technologies take the grid's rows in the list's order, not the page's.
  const owns = [...rowIndexes.map((index) => rowDomId(keys.get(index)!)), ...(addEntry ? [ADD_ROW_ID] : [])].join(" ");
  // A big add's first rows land with no motion either (`reduced` holds while it lands).
  const motionOn = !reduced && ids.length <= MOTION_LIMIT;
  const tabbableId = activeIndex >= 0 ? active : ids[0] ?? null;

  return (
    <div
      ref={scrollRef}
      className="qm-list"
      role="grid"
      aria-label={t("list.label")}
      aria-multiselectable="true"
      aria-rowcount={ids.length + 1}
      aria-owns={owns || undefined}
      aria-busy={building ? true : undefined}
      data-collapsing={collapsing ? "" : undefined}
      onScroll={noteScroll}
      onPointerDown={(event) => {
        if (event.button === 0 && !(event.target as HTMLElement).closest(".qm-row")) app().selection.clear();
      }}
    >
      <div className="qm-list__inner" style={{ height: (ids.length + 1) * ROW_STEP }}>
        {ordered.map((entry) => {
          const id = ids[entry.index];
          const style = { transform: `translateY(${entry.index * ROW_STEP}px)` };
          if (id === undefined) {
            return (
              <div key={ADD_KEY} className="qm-list__slot" style={style}>
                <div id={ADD_ROW_ID} className="qm-row qm-row--add" role="row" aria-rowindex={ids.length + 1}>
                  <div className="qm-row__thumb qm-row__thumb--add" role="gridcell">
                    <Plus className="qm-row__glyph" aria-hidden="true" />
                  </div>
                  <div role="gridcell">
                    <button type="button" className="qm-add" onClick={() => registry.run("files.add")}>{t("list.add")}</button>
                  </div>
                </div>
              </div>
            );
          }
          const place = motionOn ? app().actions.entrancePosition(id) : undefined;
          const animate = place !== undefined && place < ENTRY_ROWS;
          return (
            <div key={keys.get(entry.index)} className="qm-list__slot" style={style}>
              {animate ? (
                // Position and opacity only: a blur filter is drawn anew on every frame of the
                // motion, in software under some displays, while the rest of a big add lands.
                <motion.div
                  initial={{ y: 8, opacity: 0 }}
                  animate={{ y: 0, opacity: 1 }}
                  transition={{ duration: 0.3, delay: 0.05 * place, ease: [0.22, 1, 0.36, 1] }}
                >
                  <Row item={visible[entry.index]!} position={entry.index + 1} tabbable={id === tabbableId} handlers={handlers} recipe={recipe} domId={rowDomId(keys.get(entry.index)!)} />
                </motion.div>
              ) : (
                <Row item={visible[entry.index]!} position={entry.index + 1} tabbable={id === tabbableId} handlers={handlers} recipe={recipe} domId={rowDomId(keys.get(entry.index)!)} />
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
