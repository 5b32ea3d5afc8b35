// The status bar at the foot of the window: file count, finished totals and the estimate.

import { useShallow } from "zustand/react/shallow";
import { savedPercentText, sizeText } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { figuresStore } from "./figures";
import { useStore } from "zustand";

/** A saving written as in the rows, from a percent: −48%, +5%, 0%. */
export function percentText(p: number): string {
  return p > 0 ? `\u2212${p}%` : p < 0 ? `+${-p}%` : "0%";
}

export function StatusBar() {
  const locale = useLocale();
  const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const { count, done, before, after, estimate, listed } = useStore(
    figuresStore,
    useShallow((state) => {
      const figures = state;
      return {
        count: state.count,
        done: figures.totals.count,
        before: figures.totals.before,
        after: figures.totals.after,
        estimate: figures.estimate,
        listed: figures.phase.phase === "listed",
      };
    }),
  );
  const totals = { count: done, before, after };
  const parts: Array<{ key: string; text: string; tip?: string }> = [
    { key: "files", text: count === 1 ? t("status.fileOne") : t("status.files", { n: count }) },
  ];
  if (totals.count > 0) {
    parts.push({ key: "totals", text: `${sizeText(totals.before)} → ${sizeText(totals.after)}` });
    const saving = savedPercentText(totals.before, totals.after);
    parts.push({ key: "saving", text: totals.after > totals.before ? saving : t("status.saved", { p: saving.replace("\u2212", "") }) });
  }
  if (listed && estimate !== null) {
    const value = percentText(estimate);
    parts.push({ key: "estimate", text: `≈ ${value}`, tip: t("estimate.tip", { value }) });
  }
  return (
    <footer className="qf-statusbar qm-statusbar">
      {parts.map((part) => (
        <span key={part.key} title={part.tip} aria-label={part.tip}>{part.text}</span>
      ))}
    </footer>
  );
}
