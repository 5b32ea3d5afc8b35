// The compress page's header: the large figure and its label, with the figure's count-up.

import { useEffect, useRef, useState } from "react";
import { animate, cubicBezier } from "motion";
import { motion } from "motion/react";
import { useShallow } from "zustand/react/shallow";
import { etaText, sizeParts, sizeUnit } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { useReducedMotion } from "../stores/appearance";
import { figuresStore, type Phase } from "./figures";
import { useStore } from "zustand";
import { savedPercent, sizeText } from "../i18n/format";

export const FIGURE_SECONDS = 0.3;
export const FIGURE_EASE = [0, 0, 0.58, 1] as const;
// Made once: a run restarts the figure's animation with every finished file.
const FIGURE_EASING = cubicBezier(...FIGURE_EASE);

function target(phase: Phase): number {
  if (phase.phase === "running" || phase.phase === "listed") return phase.bytes;
  if (phase.phase === "finished") return savedPercent(phase.before, phase.after);
  return 0;
}

/** The figure on screen and the phase it belongs to. */
export interface ShownFigure {
  phase: Phase["phase"];
  value: number;
}

/**
 * The value to draw for a phase: the one on screen while the phase is the same; in a new phase
 * running and finished start from 0, the others at their target. Never the old phase's value:
 * a byte count shown as a percent reads "−313150404%".
 */
export function figureValue(shown: ShownFigure, phase: Phase["phase"], goal: number): number {
  if (shown.phase === phase) return shown.value;
  return phase === "running" || phase === "finished" ? 0 : goal;
}

/** The number and unit shown for a value in a phase; while running the unit follows the target. */
export function figureText(phase: Phase, value: number, goal: number): { num: string; unit: string } {
  if (phase.phase === "finished") {
    const p = Math.round(value);
    return { num: p > 0 ? `\u2212${p}` : p < 0 ? `+${-p}` : "0", unit: "%" };
  }
  if (phase.phase === "running") {
    const unit = sizeUnit(goal);
    return { num: (Math.max(0, value) / unit.factor).toFixed(unit.decimals), unit: unit.unit };
  }
  const parts = sizeParts(value);
  return { num: parts.value, unit: parts.unit };
}

export function headerLabel(locale: "en" | "zh-Hans", phase: Phase): string {
  if (phase.phase === "running") {
    const counts = translate(locale, "header.progress", { done: phase.done, total: phase.total });
    return phase.etaMs !== undefined && phase.etaMs > 0 ? `${counts} · ${etaText(locale, phase.etaMs)}` : counts;
  }
  if (phase.phase === "finished") return `${sizeText(phase.before)} → ${sizeText(phase.after)}`;
  if (phase.phase === "listed") {
    return phase.files === 1 ? translate(locale, "header.fileOne") : translate(locale, "header.files", { n: phase.files });
  }
  return "";
}

export function Header() {
  const locale = useLocale();
  const reduced = useReducedMotion();
  const phase = useStore(figuresStore, useShallow((state) => state.phase));
  const goal = target(phase);
  const [shown, setShown] = useState<ShownFigure>({ phase: phase.phase, value: goal });
  const last = useRef<ShownFigure>({ phase: phase.phase, value: goal });
  const changed = useRef(-Infinity);

  useEffect(() => {
    const name = phase.phase;
    const from = figureValue(last.current, name, goal);
    const show = (value: number) => {
      last.current = { phase: name, value };
      setShown(last.current);
    };
    // A figure that changes again before its count-up ends (a run of many small files) steps
    // to each value: counting on every frame of a run slows the whole page.
    const now = performance.now();
    const often = last.current.phase === name && now - changed.current < FIGURE_SECONDS * 1000;
    changed.current = now;
    if (reduced || from === goal || often) {
      show(goal);
      return undefined;
    }
    last.current = { phase: name, value: from };
    const controls = animate(from, goal, {
      duration: FIGURE_SECONDS,
      ease: FIGURE_EASING,
      onUpdate: show,
    });
    return () => controls.stop();
  }, [phase.phase, goal, reduced]);

  const text = figureText(phase, reduced ? goal : figureValue(shown, phase.phase, goal), goal);
  return (
    <motion.header
      className="qm-head"
      initial={reduced ? false : { opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: reduced ? 0 : 0.4, ease: [0.22, 1, 0.36, 1] }}
    >
      <p className="qm-hero">
        <span className="qm-hero__num">{text.num}</span>
        <span className="qm-hero__unit">{text.unit}</span>
      </p>
      <p className="qf-label qm-head__label">{headerLabel(locale, phase)}</p>
    </motion.header>
  );
}
