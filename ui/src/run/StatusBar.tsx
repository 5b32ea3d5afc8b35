// The status bar at the foot of the window: file count, finished totals and the estimate.

import { useShallow } from "zustand/react/shallow";
import { savedPercent, savedPercentText, sizeText } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { figuresStore } from "./figures";
import { useStore } from "zustand";
import { compareStatsStore } from "../compare/stats";
import { useList, useView } from "../stores/app";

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
  const compareId = useView((state) => (state.view === "compare" ? state.compareId : null));
  const compared = useList((state) => (compareId ? state.items.find((item) => item.id === compareId) : undefined));
  const stats = useStore(compareStatsStore);
  if (compared) {
    const parts = [t("status.original", { size: sizeText(compared.size) })];
    if (stats.size !== null) {
      parts.push(t("status.compressed", { size: sizeText(stats.size) }));
      parts.push(percentText(savedPercent(compared.size, stats.size)));
    }
    if (stats.score) parts.push(`${stats.score.metric === "vmaf" ? "VMAF" : "SSIMULACRA2"} ${stats.score.value.toFixed(1)}`);
    return (
      <footer className="qf-statusbar qm-statusbar">
        {parts.map((part, index) => <span key={index}>{part}</span>)}
      </footer>
    );
  }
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
