// The options panel: edits the list recipe, or the overrides of the selected files.

import { Fragment, memo, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AnimatePresence, motion } from "motion/react";
import { homeShort, middleEllipsis } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate, type Locale } from "../i18n/translate";
import type { PatchObject, Recipe } from "../ipc/records";
import { useReducedMotion } from "../stores/appearance";
import { actions } from "../controls/registry";
import { app, useEngines, useList, useSelection, useSettings, useView } from "../stores/app";
import { chooseOutputFolder } from "./folder";
import { KIND_SECTIONS, QUALITY_VALUE_ROW, type KindRow, type Text, type WholeRow } from "./kindRows";
import {
  anyFieldApplies, availableEncoders, buildOptionsModel, commonValue, MIXED, parseTargetDraft, parseWholeDraft,
  rescaleTarget, sameModel, shownFields, shownSections, startUnit, suffixValid, targetFieldText, type AdvancedField,
  type Common, type OptionsModel, type SizeUnit,
} from "./model";
import { RadioGroup } from "./RadioGroup";
import { TextField } from "./TextField";

/** Sends a patch to the scope: the list recipe, or the overrides of `ids`. */
export function applyPatch(ids: readonly string[], patch: PatchObject): void {
  const { actions: act } = app();
  if (ids.length === 0) void act.applyRecipe(patch);
  else void act.applyOverride([...ids], patch);
}

const checkedOf = <T,>(value: Common<T>): T | undefined => (value === MIXED ? undefined : value);
const FOLD_MS = 200;

function Fold({ show, instant, children, name }: { show: boolean; instant: boolean; children: ReactNode; name: string }) {
  return (
    <AnimatePresence initial={false}>
      {show ? (
        <motion.div
          key={name}
          className="qm-fold"
          data-name={name}
          initial={instant ? false : { height: 0, opacity: 0, filter: "blur(6px)" }}
          animate={{ height: "auto", opacity: 1, filter: "blur(0px)" }}
          exit={instant ? { height: 0, opacity: 0, transition: { duration: 0 } } : { height: 0, opacity: 0, filter: "blur(6px)" }}
          transition={{ duration: instant ? 0 : 0.2, ease: "easeInOut" }}
          style={{ overflow: "hidden" }}
        >
          {children}
        </motion.div>
      ) : null}
    </AnimatePresence>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="qm-opts__section" aria-label={title}>
      <h3 className="qf-label qm-opts__title">{title}</h3>
      {children}
    </section>
  );
}

function Row({ label, children }: { label?: string; children: ReactNode }) {
  return (
    <div className="qm-opts__row">
      {label ? <span className="qm-opts__label">{label}</span> : null}
      {children}
    </div>
  );
}

/** Simple mode's shown fields stay shown while the panel stays open on one scope and mode. */
function useStickyFields(key: string): Set<AdvancedField> {
  const sticky = useRef<{ key: string; fields: Set<AdvancedField> }>({ key, fields: new Set() });
  if (sticky.current.key !== key) sticky.current = { key, fields: new Set() };
  return sticky.current.fields;
}

function useOpenedRecently(open: boolean): boolean {
  const [recent, setRecent] = useState(open);
  useEffect(() => {
    if (!open) return undefined;
    setRecent(true);
    const timer = setTimeout(() => setRecent(false), FOLD_MS);
    return () => clearTimeout(timer);
  }, [open]);
  return recent;
}

export function OptionsPanel() {
  const locale = useLocale();
  // The list's rows, plans and the selection reach the panel in a render of its own that gives
  // way to input and frames: rows landing, a run's events and a click answer first.
  const items = useDeferredValue(useList((state) => state.items));
  const recipe = useList((state) => state.recipe);
  const overrides = useList((state) => state.overrides);
  const plans = useDeferredValue(useList((state) => state.plans));
  const selected = useDeferredValue(useSelection((state) => state.selected));
  const optionsOpen = useView((state) => state.optionsOpen);
  const covered = useView((state) => state.view !== "compress");
  const engines = useEngines((state) => state.list);
  const advanced = useSettings((state) => state.settings.advanced);
  const backupDays = useSettings((state) => state.settings.backupDays);
  const reduced = useReducedMotion();

  // An add on its way opens the panel with the list (see Frame): it is laid out while the files
  // are probed, not when the first rows land, in a render that gives way to frames, not in the
  // task of the add's first event.
  const adding = useDeferredValue(useList((state) => state.scanning !== null));
  const open = optionsOpen && (items.length > 0 || adding);
  // The last model while the panel it shows stays the same, so its body is not drawn again.
  const shownModel = useRef<OptionsModel | null>(null);
  const model = useMemo(() => {
    const next = buildOptionsModel({ items, recipe, overrides, plans }, selected);
    if (!sameModel(shownModel.current, next)) shownModel.current = next;
    return shownModel.current;
  }, [items, recipe, overrides, plans, selected]);
  const available = useMemo(() => availableEncoders(engines), [engines]);
  const sticky = useStickyFields(`${open}|${model?.scope ?? ""}|${advanced}`);
  const recent = useOpenedRecently(open);
  const instant = reduced || recent;
  const text = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const hidden = !open || covered;

  // The fields change with the model alone, so a render in which only the selection or a run's
  // events moved hands the body the same props and the body is not drawn again.
  const fields = useMemo(() => {
    if (!model) return [];
    const shown = shownFields(model, advanced, available, sticky);
    if (!advanced) for (const field of shown) sticky.add(field);
    return shown;
  }, [model, advanced, available, sticky]);
  const body: ReactNode = model ? <PanelBody model={model} fields={fields} instant={instant} locale={locale} backupDays={backupDays} /> : null;
  const showToggle = model !== null && anyFieldApplies(model, available);
  const selectedCount = model?.ids.length ?? 0;
  const title = selectedCount > 0 ? text("options.selected", { n: selectedCount }) : text("options.title");

  return (
    <aside id="qm-options" className="qm-panel" data-open={open} aria-labelledby="qm-options-title"
      aria-hidden={hidden ? true : undefined} inert={hidden}>
      <div className="qm-panel__inner">
        <div className="qm-panelhead">
          <h2 id="qm-options-title" className="qf-label qm-panelhead__title">{title}</h2>
          {selectedCount > 0 ? (
            <button type="button" className="qf-btn qf-btn--sm qm-panelhead__reset"
              onClick={() => void app().actions.applyOverride(model!.ids, null)}>
              {text("options.reset")}
            </button>
          ) : null}
        </div>
        <div className="qm-panel__body">
          {body}
          {showToggle ? (
            <button type="button" className="qf-btn qf-btn--sm qm-opts__advanced" aria-pressed={advanced}
              onClick={() => actions.run("options.advanced", "ui")}>
              {text(advanced ? "options.hideAdvanced" : "options.showAdvanced")}
            </button>
          ) : null}
        </div>
      </div>
    </aside>
  );
}

interface BodyProps {
  model: OptionsModel;
  fields: AdvancedField[];
  instant: boolean;
  locale: Locale;
  backupDays: number;
}

const PanelBody = memo(function PanelBody({ model, fields, instant, locale, backupDays }: BodyProps) {
  const text = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const { recipes, ids, scope } = model;
  const send = (patch: PatchObject) => applyPatch(ids, patch);
  const read = <T,>(get: (recipe: Recipe) => T) => commonValue(recipes, get);
  const sections = shownSections(model, fields);
  const shows = (field: AdvancedField) => fields.includes(field);
  const mode = read((r) => r.quality.mode);
  const outputMode = read((r) => r.output.mode);

  const control = (row: KindRow) =>
    row.type === "whole" ? (
      <WholeField row={row} recipes={recipes} text={text} scope={scope} />
    ) : (
      <Row label={text(row.label)}>
        <RadioGroup
          kind={row.tags ? "choices" : undefined}
          label={text(row.label)}
          name={row.name}
          checked={checkedOf(row.checked(recipes))}
          choices={row.choices(recipes, text)}
          onChoose={(value) => send(row.patch(value, recipes))}
        />
      </Row>
    );

  return (
    <div className="qm-opts" key={scope}>
      <Section title={text("options.quality")}>
        <RadioGroup
          label={text("options.quality")}
          name="quality.mode"
          checked={checkedOf(mode)}
          choices={(["smart", "smaller", "lossless", "custom"] as const).map((value) => ({ value, label: text(`quality.${value}`) }))}
          onChoose={(value) => send({ quality: { mode: value } })}
        />
        <Fold show={mode === "custom"} instant={instant} name="quality.custom">
          <TargetSize model={model} locale={locale} />
          <WholeField row={QUALITY_VALUE_ROW} recipes={recipes} text={text} scope={scope} />
        </Fold>
      </Section>

      {KIND_SECTIONS.map(({ key, rows }) => (
        <Fold key={key} show={sections[key]} instant={instant} name={key}>
          <Section title={text(`options.${key}`)}>
            {rows.map((row) =>
              row.fold ? (
                <Fold key={row.name} show={shows(row.fold)} instant={instant} name={row.name}>
                  {control(row)}
                </Fold>
              ) : (
                <Fragment key={row.name}>{control(row)}</Fragment>
              ),
            )}
          </Section>
        </Fold>
      ))}

      <Section title={text("options.output")}>
        <RadioGroup
          label={text("options.output")}
          name="output.mode"
          checked={checkedOf(outputMode)}
          choices={(["replace", "beside", "folder"] as const).map((value) => ({ value, label: text(`output.${value}`) }))}
          onChoose={(value) => {
            if (value !== "folder") send({ output: { mode: value } });
            else if (checkedOf(read((r) => r.output.folder ?? null))) send({ output: { mode: "folder" } });
            else void chooseOutputFolder().then((folder) => folder && applyPatch(ids, { output: { mode: "folder", folder } }));
          }}
        />
        <Fold show={outputMode === "folder"} instant={instant} name="output.folder">
          <FolderRow folder={checkedOf(read((r) => r.output.folder ?? null)) ?? null} locale={locale} ids={ids} />
        </Fold>
        <Fold show={outputMode === "replace"} instant={instant} name="output.hint">
          <p className="qm-opts__hint">
            {backupDays === 1 ? text("output.replaceHintOne") : text("output.replaceHint", { days: backupDays })}
          </p>
        </Fold>
        <Fold show={shows("outputSuffix")} instant={instant} name="output.suffix">
          <TextField
            label={text("output.suffix")}
            name="output.suffix"
            value={String(checkedOf(read((r) => r.output.suffix)) ?? "")}
            valid={suffixValid}
            commit={(draft, at) => applyPatch(at ? at.split(" ") : [], { output: { suffix: draft } })}
            scope={scope}
          />
        </Fold>
      </Section>
    </div>
  );
});

/** A whole-number row's field; a commit goes to the scope the field was edited in. */
function WholeField({ row, recipes, text, scope }: { row: WholeRow; recipes: readonly Recipe[]; text: Text; scope: string }) {
  return (
    <TextField
      label={text(row.label)}
      name={row.name}
      placeholder={text(row.hint)}
      value={String(checkedOf(commonValue(recipes, (r) => row.read(r) ?? "")) ?? "")}
      valid={(draft) => parseWholeDraft(draft, row.min, row.max) !== undefined}
      commit={(draft, at) => applyPatch(at ? at.split(" ") : [], row.patch(parseWholeDraft(draft, row.min, row.max) ?? null))}
      scope={scope}
      inputMode="numeric"
    />
  );
}

function FolderRow({ folder, locale, ids }: { folder: string | null; locale: Locale; ids: string[] }) {
  return (
    <div className="qm-opts__folder">
      <span className="qm-opts__path" title={folder ?? undefined}>
        {folder ? middleEllipsis(homeShort(folder), 32) : translate(locale, "output.noFolder")}
      </span>
      <button type="button" className="qf-btn qf-btn--sm"
        onClick={() => void chooseOutputFolder().then((chosen) => chosen && applyPatch(ids, { output: { folder: chosen } }))}>
        {translate(locale, "output.choose")}
      </button>
    </div>
  );
}

function TargetSize({ model, locale }: { model: OptionsModel; locale: Locale }) {
  const target = commonValue(model.recipes, (r) => r.quality.targetBytes);
  const [unit, setUnit] = useState<SizeUnit>(() => startUnit(checkedOf(target)));
  const text = (key: string) => translate(locale, key);
  const scope = model.scope;
  return (
    <div className="qm-opts__target">
      <TextField
        label={text("quality.target")}
        name="quality.target"
        value={targetFieldText(target, unit)}
        valid={(draft) => parseTargetDraft(draft, unit) !== undefined}
        commit={(draft, at) => applyPatch(at ? at.split(" ") : [], { quality: { targetBytes: parseTargetDraft(draft, unit) ?? null } })}
        scope={scope}
        inputMode="decimal"
      />
      <RadioGroup
        label={text("quality.target")}
        name="quality.unit"
        checked={unit}
        choices={(["KB", "MB"] as const).map((value) => ({ value, label: value }))}
        onChoose={(next) => {
          const bytes = checkedOf(target);
          setUnit(next);
          if (bytes !== undefined) applyPatch(model.ids, { quality: { targetBytes: rescaleTarget(bytes, unit, next) } });
        }}
      />
    </div>
  );
}

