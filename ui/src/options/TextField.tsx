// A text field holding a draft while typed: invalid drafts are marked and never sent; Enter or
// leaving commits to the scope that was current when the field got the focus; Escape drops.
// Shortcuts that work in text fields pass through.

import { useId, useRef, useState, type KeyboardEvent } from "react";

interface Props {
  label: string;
  /** The text of the stored value (empty when none or mixed). */
  value: string;
  placeholder?: string;
  valid(draft: string): boolean;
  /** Sends a valid draft; `scope` is what the field edited when it got the focus. */
  commit(draft: string, scope: string): void;
  scope: string;
  inputMode?: "numeric" | "decimal" | "text";
  name?: string;
  /** Called with every valid edit, not only on commit. */
  onDraft?(draft: string): void;
}

export function TextField({ label, value, placeholder, valid, commit, scope, inputMode = "text", name, onDraft }: Props) {
  const [draft, setDraft] = useState<string | null>(null);
  const focus = useRef<{ shown: string; scope: string } | null>(null);
  const skipBlur = useRef(false);
  const id = useId();
  const text = draft ?? value;
  const invalid = draft !== null && !valid(draft);

  const finish = (element: HTMLInputElement, send: boolean) => {
    const started = focus.current;
    if (send && draft !== null && valid(draft) && started && draft !== started.shown) commit(draft, started.scope);
    setDraft(null);
    if (!send) {
      skipBlur.current = true;
      element.blur();
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      // With Control, Command or Alt the press is also a shortcut (Control+Enter starts the run):
      // the draft is committed and the press goes on to the shortcut handler.
      if (!event.ctrlKey && !event.metaKey && !event.altKey) event.preventDefault();
      finish(event.currentTarget, true);
      focus.current = { shown: draft ?? value, scope };
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      finish(event.currentTarget, false);
    }
  };

  return (
    <label className={`qf-field${invalid ? " qf-field--invalid" : ""}`} htmlFor={id} data-name={name}>
      <span className="qm-opts__label">{label}</span>
      <input
        id={id}
        className="qf-field__input qf-field__input--box qf-field__input--sm"
        value={text}
        placeholder={placeholder}
        inputMode={inputMode}
        aria-invalid={invalid ? true : undefined}
        spellCheck={false}
        autoComplete="off"
        onFocus={() => {
          focus.current = { shown: value, scope };
        }}
        onChange={(event) => {
          const next = event.currentTarget.value;
          setDraft(next);
          if (onDraft && valid(next)) onDraft(next);
        }}
        onKeyDown={onKeyDown}
        onBlur={(event) => {
          if (skipBlur.current) skipBlur.current = false;
          else finish(event.currentTarget, true);
          focus.current = null;
        }}
      />
    </label>
  );
}
