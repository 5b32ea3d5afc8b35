// The compare page: one file before and after, as an image page with trial previews and a
// quality bar, or a video page with matching frames.

import { useEffect, useMemo, useRef, useState, type MutableRefObject, type ReactNode } from "react";
import { motion } from "motion/react";
import { sizeText } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { codeText, translate, type Locale } from "../i18n/translate";
import type { Item, Result } from "../ipc/records";
import { effectiveRecipe } from "../options/model";
import { RadioGroup } from "../options/RadioGroup";
import { useReducedMotion } from "../stores/appearance";
import { actions, registerAll } from "../controls/registry";
import { mac } from "../controls/platform";
import { formatHint, HINTS, isTextField } from "../controls/shortcuts";
import { app, useList, useView } from "../stores/app";
import { comparePage } from "../list/controller";
import { CompareViewer } from "./viewer/CompareViewer";
import type { ViewerControl } from "./viewer/engine";
import type { Preset } from "./viewer/geometry";
import {
  draftComplete, draftOfRecipe, draftsEqual, normalPatch, parseTargetText, parseValueText, withMode, type QualityDraft,
} from "./draft";
import { FramePairLoader, mergeFramePair, type FramePair } from "./framePairs";
import { preloadPicture } from "./preload";
import { PreviewRequester, type PreviewPicture } from "./requester";
import { clearCompareStats, setCompareStats } from "./stats";
import { frameMs, lastTime, startTime, stepTime, timeText } from "./time";

/** A compressed output exists: done, the output kept, not restored since. */
export const hasOutput = (result: Result | undefined) =>
  result !== undefined && result.state === "done" && result.kept === "output" && result.reason !== "restored";

const originalVersion = (item: Item) => `${item.size}-${item.modifiedAt}`;
const outputVersion = (result: Result) => `${result.outputSize ?? 0}-${result.durationMs}`;

/** The window's development hook: the current viewer's probe, or nothing when no page shows. */
const probeHolder: { control: MutableRefObject<ViewerControl | null> | null } = { control: null };

function installProbeGlobal(control: MutableRefObject<ViewerControl | null>): () => void {
  probeHolder.control = control;
  (globalThis as { __quillmarkCompare?: unknown }).__quillmarkCompare = {
    probe: (frames?: number) => probeHolder.control?.current?.probe(frames) ?? Promise.resolve(null),
  };
  return () => {
    if (probeHolder.control === control) probeHolder.control = null;
  };
}

/** Holding O shows the original over the whole stage. */
function useHoldOriginal(control: MutableRefObject<ViewerControl | null>): void {
  useEffect(() => {
    const down = (event: KeyboardEvent) => {
      if (event.code !== "KeyO" || event.metaKey || event.ctrlKey || event.altKey) return;
      if (isTextField(document.activeElement)) return;
      control.current?.hold(true);
    };
    const up = (event: KeyboardEvent) => {
      if (event.code === "KeyO") control.current?.hold(false);
    };
    const blur = () => control.current?.hold(false);
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      window.removeEventListener("blur", blur);
    };
  }, [control]);
}

export function ComparePage() {
  const id = useView((state) => state.compareId);
  const item = useList((state) => state.items.find((entry) => entry.id === id));
  const result = useList((state) => (id ? state.results[id] : undefined));
  const reduced = useReducedMotion();
  const locale = useLocale();
  const control = useRef<ViewerControl | null>(null);
  const [preset, setPreset] = useState<Preset>("fit");

  useEffect(() => {
    if (!item) comparePage.close();
  }, [item]);
  useEffect(() => installProbeGlobal(control), []);
  useEffect(() => () => clearCompareStats(), []);
  useHoldOriginal(control);
  useEffect(
    () =>
      registerAll(actions, {
        "compare.close": () => comparePage.close(),
        "compare.fit": () => control.current?.fit(),
        "compare.actual": () => control.current?.actual(),
        "compare.left": () => control.current?.step(-1, false),
        "compare.right": () => control.current?.step(1, false),
        "compare.leftBig": () => control.current?.step(-1, true),
        "compare.rightBig": () => control.current?.step(1, true),
      }),
    [],
  );

  if (!item) return null;
  const video = item.kind === "video";
  const page =
    video && !hasOutput(result) ? null : video ? (
      <VideoPage key={item.id} item={item} result={result!} control={control} locale={locale} onPreset={setPreset} preset={preset} />
    ) : (
      <ImagePage key={item.id} item={item} result={result} control={control} locale={locale} onPreset={setPreset} preset={preset} />
    );
  return (
    <motion.section
      className="qm-cmp"
      data-kind={item.kind}
      aria-label={translate(locale, "compare.title", { name: item.name })}
      initial={reduced ? false : { opacity: 0 }}
      animate={{ opacity: 1 }}
      transition={{ duration: 0.2 }}
    >
      {page ?? <Band item={item} locale={locale} preset={preset} control={control} />}
    </motion.section>
  );
}

function Band({ item, locale, preset, control, children }: {
  item: Item; locale: Locale; preset: Preset; control: MutableRefObject<ViewerControl | null>; children?: ReactNode;
}) {
  const text = (key: string) => translate(locale, key);
  return (
    <div className="qm-cmp__band">
      <button type="button" className="qf-btn qf-btn--sm qm-cmp__back" title={`${text("compare.back")}  ${formatHint(HINTS.back, mac)}`} onClick={() => comparePage.close()}>
        {text("compare.back")}
      </button>
      <span className="qm-cmp__name" title={item.name}>{item.name}</span>
      <div className="qm-cmp__controls">
        <RadioGroup
          label={text("compare.zoom")}
          name="compare.zoom"
          checked={preset ?? undefined}
          choices={[{ value: "fit", label: text("compare.fit") }, { value: "actual", label: text("compare.actual") }]}
          onChoose={(value) => (value === "fit" ? control.current?.fit() : control.current?.actual())}
        />
        {children}
      </div>
    </div>
  );
}

interface PageProps {
  item: Item;
  control: MutableRefObject<ViewerControl | null>;
  locale: Locale;
  preset: Preset;
  onPreset(preset: Preset): void;
}

/** A side's picture: on its way, shown, failed to load or decode, or without any address. */
interface SidePicture {
  url: string | null;
  state: "loading" | "shown" | "failed" | "none";
}

function useLoadedPicture(load: () => Promise<string | null>, key: string): SidePicture {
  const [picture, setPicture] = useState<SidePicture>({ url: null, state: "loading" });
  useEffect(() => {
    let live = true;
    setPicture((shown) => (shown.state === "shown" ? shown : { url: null, state: "loading" }));
    load().then(async (address) => {
      if (!address) return live && setPicture({ url: null, state: "none" });
      const decoded = await preloadPicture(address);
      if (live) setPicture(decoded ? { url: decoded, state: "shown" } : { url: null, state: "failed" });
    }).catch(() => live && setPicture({ url: null, state: "failed" }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return picture;
}

/** What the stage says over its pictures: that one is on its way, or why a side shows nothing. */
function StageStatus({ loading, notes, locale }: { loading: boolean; notes: Array<[string, string]>; locale: Locale }) {
  if (!loading && notes.length === 0) return null;
  return (
    <div className="qm-cmp__status" role="status">
      {loading ? (
        <span className="qm-cmp__note qm-cmp__loading">
          <span className="qm-cmp__spinner" aria-hidden="true" />
          {translate(locale, "compare.loading")}
        </span>
      ) : null}
      {notes.map(([side, text]) => (
        <span key={side} className="qm-cmp__note" data-side={side}>{`${translate(locale, `compare.${side}`)}: ${text}`}</span>
      ))}
    </div>
  );
}

/** Why a row that failed has nothing to compare: the failure's text and the back end's words. */
export function failureText(locale: Locale, result: Result): string {
  const reason = codeText(locale, result.reason ?? "internal");
  return result.message ? `${reason}: ${result.message}` : reason;
}

function ImagePage({ item, result, control, locale, preset, onPreset }: PageProps & { result: Result | undefined }) {
  const { backend } = app();
  const listRecipe = useList((state) => state.recipe);
  const override = useList((state) => state.overrides[item.id]);
  const reference = useMemo(() => {
    const recipe = effectiveRecipe({ recipe: listRecipe, overrides: override ? { [item.id]: override } : {} }, item.id);
    return recipe ? draftOfRecipe(recipe) : { mode: "smart" as const };
  }, [listRecipe, override, item.id]);
  const output = hasOutput(result);
  const [draft, setDraft] = useState<QualityDraft | null>(null);
  const [applied, setApplied] = useState(false);
  const [preview, setPreview] = useState<PreviewPicture | null>(null);
  const [pending, setPending] = useState(false);
  const [previewFailure, setPreviewFailure] = useState<string | null>(null);

  const requester = useMemo(
    () =>
      new PreviewRequester({
        backend,
        preload: preloadPicture,
        onResult: setPreview,
        onPending: (now) => {
          setPending(now);
          if (now) setPreviewFailure(null);
        },
        onError: (error) => {
          const message = codeText(app().locale.store.getState().locale, error.code);
          setPreviewFailure(message);
          app().actions.showToast(message);
        },
      }),
    [backend],
  );
  useEffect(() => {
    if (!output) requester.request(item.id, {}, true);
    return () => requester.dispose();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requester]);

  const left = useLoadedPicture(() => backend.pictureUrl(item, "original", originalVersion(item)), originalVersion(item));
  const outputKey = output ? outputVersion(result!) : "";
  const stored = useLoadedPicture(async () => (output ? backend.pictureUrl(item, "output", outputKey) : null), outputKey);
  const right = preview?.url ?? (output ? stored.url : null);
  const rightLoading = pending || (!preview && output && stored.state === "loading");
  const notes: Array<[string, string]> = [];
  if (left.state === "failed") notes.push(["original", translate(locale, "compare.pictureFailed")]);
  if (!right && !rightLoading) {
    const why = result?.state === "failed" ? failureText(locale, result)
      : previewFailure ?? ((preview && !preview.url) || (output && stored.state === "failed") ? translate(locale, "compare.pictureFailed") : null);
    if (why) notes.push(["compressed", why]);
  }

  useEffect(() => {
    if (preview) setCompareStats({ size: preview.size, format: preview.format, score: preview.score ?? null, preview: true });
    else if (output) setCompareStats({ size: result!.outputSize ?? null, format: null, score: result!.score ?? null, preview: false });
    else clearCompareStats();
  }, [preview, output, result]);

  const shown = draft ?? reference;
  const edit = (next: QualityDraft) => {
    setDraft(next);
    setApplied(false);
    if (!draftComplete(next)) return;
    if (draftsEqual(next, reference)) {
      if (output) {
        requester.cancel();
        setPreview(null);
      } else requester.request(item.id, {});
    } else requester.request(item.id, normalPatch(next));
  };
  const canApply = draft !== null && draftComplete(draft) && !draftsEqual(draft, reference);
  const text = (key: string) => translate(locale, key);

  let button: ReactNode;
  if (canApply) {
    button = (
      <button type="button" className="qf-btn qf-btn--sm qf-btn--solid" onClick={() => {
        void app().actions.applyOverride([item.id], normalPatch(draft!));
        setDraft(null);
        setApplied(true);
      }}>{text("compare.apply")}</button>
    );
  } else if (applied && output) {
    button = (
      <button type="button" className="qf-btn qf-btn--sm qf-btn--solid" onClick={() => {
        void app().actions.redoItems([item.id]).then(() => setApplied(false));
      }}>{text("compare.redo")}</button>
    );
  } else {
    button = <button type="button" className="qf-btn qf-btn--sm" disabled>{text("compare.apply")}</button>;
  }

  return (
    <>
      <Band item={item} locale={locale} preset={preset} control={control}>
        <QualityBar draft={shown} onDraft={edit} busy={pending} locale={locale}>{button}</QualityBar>
      </Band>
      <CompareViewer
        left={left.url}
        right={right}
        leftLabel={text("compare.original")}
        rightLabel={text("compare.compressed")}
        label={translate(locale, "compare.title", { name: item.name })}
        onPreset={onPreset}
        control={control}
        resetKey={item.id}
        busy={left.state === "loading" || rightLoading}
      >
        <StageStatus loading={left.state === "loading" || rightLoading} notes={notes} locale={locale} />
      </CompareViewer>
    </>
  );
}

function QualityBar({ draft, onDraft, busy, locale, children }: {
  draft: QualityDraft; onDraft(next: QualityDraft): void; busy: boolean; locale: Locale; children: ReactNode;
}) {
  const text = (key: string) => translate(locale, key);
  const [valueText, setValueText] = useState<string | null>(null);
  const [targetText, setTargetText] = useState<string | null>(null);
  const custom = draft.mode === "custom";
  const shownValue = valueText ?? (draft.targetBytes === undefined && draft.value !== undefined ? String(draft.value) : "");
  const shownTarget = targetText ?? (draft.targetBytes !== undefined ? sizeText(draft.targetBytes) : "");
  const valueInvalid = valueText !== null && parseValueText(valueText) === null;
  const targetInvalid = targetText !== null && targetText.trim() !== "" && parseTargetText(targetText) === null;
  return (
    <div className="qm-cmp__quality" aria-busy={busy}>
      <RadioGroup
        label={text("options.quality")}
        name="compare.quality"
        checked={draft.mode}
        choices={(["smart", "smaller", "lossless", "custom"] as const).map((value) => ({ value, label: text(`quality.${value}`) }))}
        onChoose={(mode) => {
          setValueText(null);
          setTargetText(null);
          onDraft(withMode(draft, mode));
        }}
      />
      {custom ? (
        <>
          <input
            className={`qf-field__input qf-field__input--box qf-field__input--sm qm-cmp__value${valueInvalid ? " qm-cmp__input--invalid" : ""}`}
            aria-label={text("quality.value")}
            aria-invalid={valueInvalid ? true : undefined}
            placeholder={text("quality.valueHint")}
            inputMode="decimal"
            value={shownValue}
            onChange={(event) => {
              const next = event.currentTarget.value;
              setValueText(next);
              setTargetText(null);
              const value = parseValueText(next);
              if (typeof value === "number") onDraft({ mode: "custom", value });
            }}
          />
          <input
            className={`qf-field__input qf-field__input--box qf-field__input--sm qm-cmp__target${targetInvalid ? " qm-cmp__input--invalid" : ""}`}
            aria-label={text("quality.target")}
            aria-invalid={targetInvalid ? true : undefined}
            placeholder={text("quality.target")}
            value={shownTarget}
            onChange={(event) => {
              const next = event.currentTarget.value;
              setTargetText(next);
              setValueText(null);
              const bytes = parseTargetText(next);
              onDraft(bytes !== null ? { mode: "custom", targetBytes: bytes } : { mode: "custom", value: draft.value ?? 85 });
            }}
          />
        </>
      ) : null}
      {children}
    </div>
  );
}

function VideoPage({ item, result, control, locale, preset, onPreset }: PageProps & { result: Result }) {
  const { backend } = app();
  const duration = item.info.durationMs ?? 0;
  const frame = frameMs(item.info.fps);
  const last = lastTime(duration, frame);
  const [t, setT] = useState(() => startTime(duration));
  const [pair, setPair] = useState<FramePair | null>(null);
  const [loading, setLoading] = useState(true);
  const loader = useMemo(
    () =>
      new FramePairLoader({
        backend,
        item,
        versions: { original: originalVersion(item), output: outputVersion(result) },
        onPair: (next) => setPair((shown) => mergeFramePair(shown, next)),
        onBusy: setLoading,
        preload: preloadPicture,
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [backend, item.id],
  );
  useEffect(() => () => loader.dispose(), [loader]);
  useEffect(() => loader.want(t), [loader, t]);
  useEffect(() => {
    setCompareStats({ size: result.outputSize ?? null, format: null, score: result.score ?? null, preview: false });
  }, [result]);

  const step = (delta: number) => setT((now) => stepTime(now, delta, duration, frame));
  useEffect(
    () =>
      registerAll(actions, {
        "compare.framePrev": () => step(-frame),
        "compare.frameNext": () => step(frame),
        "compare.secondPrev": () => step(-1000),
        "compare.secondNext": () => step(1000),
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [duration, frame],
  );
  const text = (key: string) => translate(locale, key);
  return (
    <>
      <Band item={item} locale={locale} preset={preset} control={control} />
      <CompareViewer
        left={pair?.left ?? null}
        right={pair?.right ?? null}
        leftLabel={text("compare.original")}
        rightLabel={text("compare.compressed")}
        label={translate(locale, "compare.title", { name: item.name })}
        onPreset={onPreset}
        control={control}
        resetKey={item.id}
        busy={loading}
      >
        <StageStatus
          loading={loading}
          notes={pair && !loading ? ([["original", pair.left], ["compressed", pair.right]] as const)
            .filter(([, url]) => !url).map(([side]): [string, string] => [side, text("compare.pictureFailed")]) : []}
          locale={locale}
        />
      </CompareViewer>
      <div className="qm-cmp__scrub">
        <input
          type="range"
          className="qm-cmp__range"
          min={0}
          max={Math.round(last)}
          step={Math.max(1, Math.round(frame))}
          value={Math.round(t)}
          aria-label={text("compare.time")}
          aria-valuetext={timeText(t)}
          onChange={(event) => setT(Number(event.currentTarget.value))}
        />
        <span className="qm-cmp__time">{`${timeText(pair?.t ?? t)} / ${timeText(duration)}`}</span>
      </div>
    </>
  );
}
