// The options panel: edits the list recipe, or the overrides of the selected files.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AnimatePresence, motion } from "motion/react";
import { homeShort, middleEllipsis } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate, type Locale } from "../i18n/translate";
import type { PatchObject, Recipe } from "../ipc/records";
import { useReducedMotion } from "../stores/appearance";
import { actions } from "../controls/registry";
import { app, useEngines, useList, useSelection, useSettings, useView } from "../stores/app";
import { chooseOutputFolder } from "./folder";
import {
  animatedChoice, anyFieldApplies, availableEncoders, buildOptionsModel, codecChoice, commonValue, MIXED,
  parseTargetDraft, parseWholeDraft, rescaleTarget, shownAnimated, shownCodec, shownFields, shownSections,
  startUnit, suffixValid, targetFieldText, videoFormatPatch, type AdvancedField, type Common,
  type OptionsModel, type SizeUnit,
} from "./model";
import { RadioGroup, type Choice } from "./RadioGroup";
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
  const items = useList((state) => state.items);
  const recipe = useList((state) => state.recipe);
  const overrides = useList((state) => state.overrides);
  const plans = useList((state) => state.plans);
  const selected = useSelection((state) => state.selected);
  const optionsOpen = useView((state) => state.optionsOpen);
  const covered = useView((state) => state.view !== "compress");
  const engines = useEngines((state) => state.list);
  const advanced = useSettings((state) => state.settings.advanced);
  const backupDays = useSettings((state) => state.settings.backupDays);
  const reduced = useReducedMotion();

  const open = optionsOpen && items.length > 0;
  const model = useMemo(() => buildOptionsModel({ items, recipe, overrides, plans }, selected), [items, recipe, overrides, plans, selected]);
  const available = useMemo(() => availableEncoders(engines), [engines]);
  const sticky = useStickyFields(`${open}|${model?.scope ?? ""}|${advanced}`);
  const recent = useOpenedRecently(open);
  const instant = reduced || recent;
  const text = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const hidden = !open || covered;

  let body: ReactNode = null;
  let fields: AdvancedField[] = [];
  if (model) {
    fields = shownFields(model, advanced, available, sticky);
    if (!advanced) for (const field of fields) sticky.add(field);
    body = <PanelBody model={model} fields={fields} instant={instant} locale={locale} backupDays={backupDays} />;
  }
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

function PanelBody({ model, fields, instant, locale, backupDays }: BodyProps) {
  const text = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const { recipes, ids, scope } = model;
  const send = (patch: PatchObject) => applyPatch(ids, patch);
  const read = <T,>(get: (recipe: Recipe) => T) => commonValue(recipes, get);
  const sections = shownSections(model, fields);
  const shows = (field: AdvancedField) => fields.includes(field);
  const mode = read((r) => r.quality.mode);
  const outputMode = read((r) => r.output.mode);

  const keep = text("options.keep");
  const numberChoices = <T,>(values: readonly T[], original: string, label: (value: T) => string): Choice<T | null>[] => [
    { value: null, label: original },
    ...values.map((value) => ({ value, label: label(value) })),
  ];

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
          <TextField
            label={text("quality.value")}
            name="quality.value"
            placeholder={text("quality.valueHint")}
            value={String(checkedOf(read((r) => r.quality.value ?? "")) ?? "")}
            valid={(draft) => parseWholeDraft(draft, 30, 100) !== undefined}
            commit={(draft, at) => applyPatch(at ? at.split(" ") : [], { quality: { value: parseWholeDraft(draft, 30, 100) ?? null } })}
            scope={scope}
            inputMode="numeric"
          />
        </Fold>
      </Section>

      <Fold show={sections.images} instant={instant} name="images">
        <Section title={text("options.images")}>
          <Row label={text("options.format")}>
            <RadioGroup
              kind="choices"
              label={text("options.format")}
              name="image.format"
              checked={checkedOf(read((r) => r.image.format))}
              choices={(["keep", "jpeg", "png", "webp", "avif", "heic"] as const).map((value) => ({
                value, label: value === "keep" ? keep : value === "webp" ? "WebP" : value.toUpperCase(),
              }))}
              onChoose={(value) => send({ image: { format: value } })}
            />
          </Row>
          <Fold show={shows("imageSize")} instant={instant} name="image.size">
            <TextField
              label={text("image.size")}
              name="image.size"
              placeholder={text("image.sizeHint")}
              value={String(checkedOf(read((r) => r.image.maxEdge ?? "")) ?? "")}
              valid={(draft) => parseWholeDraft(draft, 1, 100000) !== undefined}
              commit={(draft, at) => applyPatch(at ? at.split(" ") : [], { image: { maxEdge: parseWholeDraft(draft, 1, 100000) ?? null } })}
              scope={scope}
              inputMode="numeric"
            />
          </Fold>
          <Fold show={shows("imageAnimated")} instant={instant} name="image.animated">
            <Row label={text("image.animated")}>
              <RadioGroup
                label={text("image.animated")}
                name="image.animated"
                checked={checkedOf(shownAnimated(recipes))}
                choices={(["keep", "mp4"] as const).map((value) => {
                  const state = animatedChoice(recipes, value);
                  return { value, label: value === "keep" ? keep : "MP4", disabled: state.disabled, title: state.titleKey && text(state.titleKey) };
                })}
                onChoose={(value) => send({ image: { animated: value } })}
              />
            </Row>
          </Fold>
          <Fold show={shows("imageMetadata")} instant={instant} name="image.metadata">
            <Row label={text("image.metadata")}>
              <RadioGroup
                label={text("image.metadata")}
                name="image.metadata"
                checked={checkedOf(read((r) => r.image.metadata))}
                choices={(["keep", "noLocation", "strip"] as const).map((value) => ({ value, label: text(`metadata.${value}`) }))}
                onChoose={(value) => send({ image: { metadata: value } })}
              />
            </Row>
          </Fold>
        </Section>
      </Fold>

      <Fold show={sections.video} instant={instant} name="video">
        <Section title={text("options.video")}>
          <Row label={text("options.format")}>
            <RadioGroup
              kind="choices"
              label={text("options.format")}
              name="video.format"
              checked={checkedOf(read((r) => r.video.format))}
              choices={(["keep", "mp4", "mov", "mkv", "webm", "gif", "audio"] as const).map((value) => ({
                value,
                label: value === "keep" ? keep : value === "audio" ? text("video.audioOnly") : value === "webm" ? "WebM" : value.toUpperCase(),
              }))}
              onChoose={(value) => send(videoFormatPatch(recipes, value))}
            />
          </Row>
          <Fold show={shows("videoCodec")} instant={instant} name="video.codec">
            <Row label={text("video.codec")}>
              <RadioGroup
                label={text("video.codec")}
                name="video.codec"
                checked={checkedOf(shownCodec(recipes))}
                choices={(["auto", "h264", "hevc", "av1"] as const).map((value) => {
                  const state = codecChoice(recipes, value);
                  const label = value === "auto" ? text("video.codecAuto") : value === "h264" ? "H.264" : value === "hevc" ? "HEVC" : "AV1";
                  return { value, label, disabled: state.disabled, title: state.titleKey && text(state.titleKey, state.titleValues) };
                })}
                onChoose={(value) => send({ video: { codec: value } })}
              />
            </Row>
          </Fold>
          <Fold show={shows("videoResolution")} instant={instant} name="video.resolution">
            <Row label={text("video.resolution")}>
              <RadioGroup
                label={text("video.resolution")}
                name="video.resolution"
                checked={checkedOf(read((r) => r.video.maxHeight ?? null))}
                choices={numberChoices([2160, 1080, 720], text("video.original"), (value) => `${value}p`)}
                onChoose={(value) => send({ video: { maxHeight: value } })}
              />
            </Row>
          </Fold>
          <Fold show={shows("videoFps")} instant={instant} name="video.fps">
            <Row label={text("video.fps")}>
              <RadioGroup
                label={text("video.fps")}
                name="video.fps"
                checked={checkedOf(read((r) => r.video.maxFps ?? null))}
                choices={numberChoices([60, 30], text("video.original"), String)}
                onChoose={(value) => send({ video: { maxFps: value } })}
              />
            </Row>
          </Fold>
          <Fold show={shows("videoAudio")} instant={instant} name="video.audio">
            <Row label={text("video.audio")}>
              <RadioGroup
                label={text("video.audio")}
                name="video.audio"
                checked={checkedOf(read((r) => r.video.audio))}
                choices={(["auto", "remove"] as const).map((value) => ({ value, label: text(value === "auto" ? "video.audioAuto" : "video.audioRemove") }))}
                onChoose={(value) => send({ video: { audio: value } })}
              />
            </Row>
          </Fold>
          <Fold show={shows("videoEncoder")} instant={instant} name="video.encoder">
            <Row label={text("video.encoder")}>
              <RadioGroup
                label={text("video.encoder")}
                name="video.encoder"
                checked={checkedOf(read((r) => r.video.hardware))}
                choices={[{ value: false, label: text("video.best") }, { value: true, label: text("video.fast") }]}
                onChoose={(value) => send({ video: { hardware: value } })}
              />
            </Row>
          </Fold>
        </Section>
      </Fold>

      <Fold show={sections.audio} instant={instant} name="audio">
        <Section title={text("options.audio")}>
          <Row label={text("options.format")}>
            <RadioGroup
              kind="choices"
              label={text("options.format")}
              name="audio.format"
              checked={checkedOf(read((r) => r.audio.format))}
              choices={(["keep", "m4a", "mp3", "opus", "flac", "alac", "wav"] as const).map((value) => ({
                value, label: value === "keep" ? keep : value === "opus" ? "Opus" : value.toUpperCase(),
              }))}
              onChoose={(value) => send({ audio: { format: value } })}
            />
          </Row>
        </Section>
      </Fold>

      <Fold show={sections.documents} instant={instant} name="documents">
        <Section title={text("options.documents")}>
          <Row label={text("document.dpi")}>
            <RadioGroup
              label={text("document.dpi")}
              name="document.dpi"
              checked={checkedOf(read((r) => r.document.maxDpi ?? null))}
              choices={numberChoices([300, 150], text("video.original"), String)}
              onChoose={(value) => send({ document: { maxDpi: value } })}
            />
          </Row>
        </Section>
      </Fold>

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

