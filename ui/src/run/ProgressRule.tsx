// The rule between the filter and the list: a progress bar while busy, else a hairline.

import { useShallow } from "zustand/react/shallow";
import { percentFloor } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { figuresStore } from "./figures";
import { useStore } from "zustand";

/** The bar's value: the fraction as a whole percent, rounded down, never NaN. */
export function ruleValue(fraction: number): number {
  return percentFloor(fraction);
}

export function ProgressRule() {
  const locale = useLocale();
  const { busy, fraction, done, total } = useStore(
    figuresStore,
    useShallow((state) => ({
      busy: state.busy,
      fraction: state.queue.fraction,
      done: state.queue.done + state.queue.failed + state.queue.skipped + state.queue.cancelled,
      total: state.queue.total,
    })),
  );
  if (!busy) return <div className="qm-rule" />;
  const scale = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  return (
    <div
      className="qm-rule"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={ruleValue(fraction)}
      aria-label={translate(locale, "header.progress", { done, total })}
    >
      <div className="qm-rule__fill" style={{ ["--qm-fill" as string]: scale }} />
    </div>
  );
}
