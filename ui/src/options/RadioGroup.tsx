// A group of radio choices with one tab stop: arrows move and check, Home and End jump, wrapping.

import { useRef, type KeyboardEvent } from "react";

export interface Choice<T> {
  value: T;
  label: string;
  disabled?: boolean;
  title?: string;
  lang?: string;
}

interface Props<T> {
  label: string;
  choices: readonly Choice<T>[];
  /** The checked value; undefined checks nothing (a mixed or unlisted value). */
  checked: T | undefined;
  onChoose(value: T): void;
  kind?: "segmented" | "choices";
  name?: string;
  /** More classes for the group. */
  className?: string;
  /** A data attribute, such as "data-filter", that carries each choice's value. */
  valueAttribute?: `data-${string}`;
}

/** The index of the choice that takes the tab stop: the checked one, else the first enabled. */
export function tabStopIndex<T>(choices: readonly Choice<T>[], checked: T | undefined): number {
  const at = choices.findIndex((choice) => choice.value === checked);
  if (at >= 0 && !choices[at]!.disabled) return at;
  return choices.findIndex((choice) => !choice.disabled);
}

/** The enabled choice an arrow, Home or End key leads to from `from`; -1 for other keys. */
export function keyTarget<T>(choices: readonly Choice<T>[], from: number, key: string): number {
  const enabled = choices.map((choice, index) => (choice.disabled ? -1 : index)).filter((index) => index >= 0);
  if (enabled.length === 0) return -1;
  if (key === "Home") return enabled[0]!;
  if (key === "End") return enabled[enabled.length - 1]!;
  const step = key === "ArrowRight" || key === "ArrowDown" ? 1 : key === "ArrowLeft" || key === "ArrowUp" ? -1 : 0;
  if (step === 0) return -1;
  const n = choices.length;
  for (let i = 1; i <= n; i += 1) {
    const index = (((from + step * i) % n) + n) % n;
    if (!choices[index]!.disabled) return index;
  }
  return -1;
}

export function RadioGroup<T>({ label, choices, checked, onChoose, kind = "segmented", name, className, valueAttribute }: Props<T>) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const stop = tabStopIndex(choices, checked);

  const choose = (index: number) => {
    const choice = choices[index];
    if (!choice || choice.disabled || choice.value === checked) return;
    onChoose(choice.value);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const target = keyTarget(choices, index, event.key);
    if (target < 0) return;
    event.preventDefault();
    event.stopPropagation();
    refs.current[target]?.focus();
    choose(target);
  };

  return (
    <div className={`${className ? `${className} ` : ""}${kind === "segmented" ? "qf-segmented" : "qm-choices"}`} role="radiogroup"
      aria-label={label} data-name={name}>
      {choices.map((choice, index) => (
        <button
          key={String(choice.value)}
          ref={(element) => {
            refs.current[index] = element;
          }}
          type="button"
          role="radio"
          className="qf-tag"
          aria-checked={choice.value === checked}
          aria-disabled={choice.disabled ? true : undefined}
          title={choice.title}
          lang={choice.lang}
          {...(valueAttribute ? { [valueAttribute]: String(choice.value) } : {})}
          tabIndex={index === stop ? 0 : -1}
          onClick={() => choose(index)}
          onKeyDown={(event) => onKeyDown(event, index)}
        >
          {choice.label}
        </button>
      ))}
    </div>
  );
}
