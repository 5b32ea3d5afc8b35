// One file row: thumbnail, name and caption, tags, sizes, state, hover actions and progress.

import { memo, useMemo, useRef, useState, type MouseEvent, type PointerEvent, type ReactNode } from "react";
import { Columns2, FolderOpen, RotateCcw, Undo2, X } from "lucide-react";
import { codeText, tagText, translate } from "../i18n/translate";
import { itemFacts, progressPercent, savedPercent, savedPercentText, targetLabel } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { useList, useSelection } from "../stores/app";
import type { ItemStatus, ListState } from "../stores/list";
import { formatHint, HINTS } from "../controls/shortcuts";
import { mac } from "../controls/platform";
import { Thumb } from "./Thumb";
import { sizesView } from "./sizes";
import {
  ACTION_KEYS, LABEL_KEYS, actionsForRows, coveredColumns, estimateSize, failureMessage, refusalFacts, rowLabel, rowReason, type RowAction,
} from "./rows";
import type { Item, JobProgress, Note, PatchObject, Plan, Recipe, Result } from "../ipc/records";

const ACTION_ICONS = { compare: Columns2, reveal: FolderOpen, restore: Undo2, redo: RotateCcw, remove: X } as const;
export const ACTION_HINTS: Partial<Record<RowAction, string>> = {
  compare: formatHint(HINTS.compare, mac),
  reveal: formatHint(HINTS.reveal, mac),
  remove: formatHint(HINTS.remove, mac),
};

export interface RowHandlers {
  press(id: string, event: PointerEvent | MouseEvent): void;
  actionPress(id: string, event: PointerEvent): void;
  action(id: string, action: RowAction): void;
  contextMenu(id: string, event: MouseEvent): void;
}

export interface RowProps {
  item: Item;
  position: number;
  tabbable: boolean;
  handlers: RowHandlers;
  /** The list recipe, handed down by the list in a render that gives way to input. */
  recipe: Recipe | null;
  /** The row element's id: the same for its place in the list whatever file it shows. */
  domId?: string;
}

interface RowEntries {
  plan: Plan | undefined;
  result: Result | undefined;
  progress: JobProgress | undefined;
  pending: true | undefined;
  override: PatchObject | undefined;
}

/**
 * The row's entries of the list's maps, the same object while none of them changed: every list
 * change runs this in every mounted row, so it compares the five before building anything.
 */
function useRowEntries(id: string): (state: ListState) => RowEntries {
  const last = useRef<RowEntries | null>(null);
  return (state) => {
    const plan = state.plans[id];
    const result = state.results[id];
    const progress = state.progress[id];
    const pending = state.pending[id];
    const override = state.overrides[id];
    const prev = last.current;
    if (prev && prev.plan === plan && prev.result === result && prev.progress === progress && prev.pending === pending && prev.override === override) {
      return prev;
    }
    return (last.current = { plan, result, progress, pending, override });
  };
}

function RowView({ item, position, tabbable, handlers, recipe, domId }: RowProps) {
  const id = item.id;
  const locale = useLocale();
  const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const { plan, result, progress, pending, override } = useList(useRowEntries(id));
  // Both flags in one number: a selection change runs this in every mounted row.
  const flags = useSelection((state) => (state.selected.has(id) ? 1 : 0) | (state.active === id ? 2 : 0));
  const selected = (flags & 1) !== 0;
  const active = (flags & 2) !== 0;
  // The hover buttons are drawn once the row is first hovered or made active; until then their
  // group is empty, which keeps mounting rows cheap while a long list scrolls.
  // The row's element shows another file once it scrolls off and back in at the other end.
  const [touchedId, setTouchedId] = useState<string | null>(null);
  const touched = touchedId === id;
  const status: ItemStatus = pending ? (progress ? "running" : "queued") : result?.state ?? "idle";
  const facts = { item, status, plan, result };
  const actions = actionsForRows([facts]).join(" ");
  const label = rowLabel(facts);
  const reason = rowReason(facts, label);
  const caption = reason !== null
    ? [codeText(locale, reason), ...refusalFacts(facts, reason)].join(" · ")
    : [
        ...itemFacts(item),
        ...(item.kind === "document" && item.info.pages ? [item.info.pages === 1 ? t("list.pageOne") : t("list.pages", { n: item.info.pages })] : []),
      ].join(" · ");
  // A failure keeps its caption and says why in the tooltip: the back end's message.
  const why = failureMessage(facts, label);
  const captionTip = why ? `${caption}\n${why}` : caption;
  const notes: Note[] = [];
  for (const note of [...(plan?.notes ?? []), ...(result?.notes ?? [])]) if (!notes.includes(note)) notes.push(note);
  const converts = plan?.action === "convert";
  const estimate = estimateSize(item, plan, recipe, override);
  const sizes = sizesView(item.size, result, estimate);
  const doneOutput = result?.state === "done" && result.kept === "output";
  const rowActions = (actions ? actions.split(" ") : []) as RowAction[];
  const covers = coveredColumns(rowActions.length);
  // The same function while the row shows the same file, so the thumbnail is not drawn again.
  const openCompare = useMemo(() => () => handlers.action(id, "compare"), [handlers, id]);

  let state: ReactNode;
  let spoken: string | null = null;
  if (status === "running") {
    const pct = progressPercent(progress?.fraction ?? 0);
    state = <span className="qm-row__pct">{pct}</span>;
    spoken = t("row.running", { p: pct });
  } else if (doneOutput) {
    state = <span className="qm-row__saving">{savedPercentText(result.originalSize, result.outputSize ?? result.originalSize)}</span>;
    const p = savedPercent(result.originalSize, result.outputSize ?? result.originalSize);
    if (p > 0) spoken = t("status.saved", { p: `${p}%` });
  } else if (label) {
    state = (
      <span className={`qf-label qm-row__label${label === "failed" ? " qm-row__label--strong" : ""}`} title={why ?? undefined}>
        {t(LABEL_KEYS[label])}
      </span>
    );
  } else {
    state = <span className="qm-ring" role="img" aria-label={t(status === "queued" ? "row.queued" : "row.notStarted")} />;
  }

  return (
    <div
      id={domId}
      className="qm-row"
      role="row"
      aria-rowindex={position}
      aria-selected={selected}
      tabIndex={tabbable ? 0 : -1}
      data-id={id}
      data-status={status}
      data-selected={selected ? "" : undefined}
      data-active={active && selected ? "" : undefined}
      data-covers={covers ?? undefined}
      onPointerEnter={touched ? undefined : () => setTouchedId(id)}
      onPointerDown={(event) => handlers.press(id, event)}
      onContextMenu={(event) => handlers.contextMenu(id, event)}
    >
      <div role="gridcell">
        <Thumb
          kind={item.kind}
          url={item.kind === "image" || item.kind === "video" || item.kind === "document" ? thumbUrl(item) : ""}
          onOpen={rowActions.includes("compare") ? openCompare : undefined}
        />
      </div>
      <div className="qm-row__main" role="gridcell">
        <span className="qm-row__name" title={item.name}>{item.name}</span>
        <span className="qm-row__caption" title={captionTip}>{caption || "\u00a0"}</span>
      </div>
      <div className="qm-row__tags" role="gridcell">
        {converts && plan ? <span className="qf-tag qf-tag--quiet">{`→ ${targetLabel(item, plan)}`}</span> : null}
        {notes.map((note) => (
          <span key={note} className="qf-tag qf-tag--quiet" title={codeText(locale, note)}>{tagText(locale, note)}</span>
        ))}
      </div>
      <div className="qm-row__sizes" role="gridcell">
        <span className="qm-row__before">{sizes.before}</span>
        {sizes.after !== undefined ? (
          <>
            <span className="qm-row__arrow"> → </span>
            <span className="qm-row__after">{sizes.after}</span>
          </>
        ) : null}
        {sizes.estimate !== undefined ? (
          <>
            <span className="qm-row__arrow"> → </span>
            <span className="qm-row__estimate" title={t("estimate.tip", { value: sizes.estimate })} aria-label={t("estimate.tip", { value: sizes.estimate })}>
              {sizes.estimate}
            </span>
          </>
        ) : null}
      </div>
      <div className="qm-row__end" role="gridcell">
        <span className="qm-row__state" aria-hidden={spoken !== null ? true : undefined}>{state}</span>
        {spoken !== null ? <span className="qm-sr">{spoken}</span> : null}
        {rowActions.length > 0 && (touched || active || selected) ? (
          <div className="qm-row__actions">
            {rowActions.map((action) => {
              const Icon = ACTION_ICONS[action];
              const text = t(ACTION_KEYS[action]);
              const hint = ACTION_HINTS[action];
              return (
                <button
                  key={action}
                  type="button"
                  className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--bare"
                  data-action={action}
                  tabIndex={-1}
                  aria-label={text}
                  title={hint ? `${text}  ${hint}` : text}
                  onPointerDown={(event) => {
                    event.stopPropagation();
                    handlers.actionPress(id, event);
                  }}
                  onClick={() => handlers.action(id, action)}
                >
                  <Icon aria-hidden="true" />
                </button>
              );
            })}
          </div>
        ) : null}
      </div>
      {status === "running" ? (
        <div className="qm-row__bar" style={{ ["--qm-fill" as string]: Math.min(1, Math.max(0, progress?.fraction ?? 0)) }} />
      ) : null}
    </div>
  );
}

let thumbUrlOf: (item: { id: string; size: number; modifiedAt: number }) => string = () => "";
export function setThumbUrl(make: typeof thumbUrlOf): void {
  thumbUrlOf = make;
}
const thumbUrl = (item: { id: string; size: number; modifiedAt: number }) => thumbUrlOf(item);

export const Row = memo(RowView);
