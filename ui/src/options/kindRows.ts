// The options panel's rows, declared: each kind's section as a list of choice rows (a labelled
// radio group) and whole-number rows (a text field). A row with `fold` shows only while that
// advanced field is shown; its fold and its control share the row's name.

import type { PatchObject, Recipe } from "../ipc/records";
import {
  animatedChoice, codecChoice, commonValue, shownAnimated, shownCodec, videoFormatPatch, type AdvancedField,
  type Common, type Sections,
} from "./model";
import type { Choice } from "./RadioGroup";

export type Text = (key: string, values?: Record<string, string | number>) => string;
type Recipes = readonly Recipe[];

export interface ChoiceRow<T> {
  type: "choice";
  name: string;
  /** Text key of the row's label, which names the group too. */
  label: string;
  fold?: AdvancedField;
  /** Format rows list their choices as tags; the others are segmented. */
  tags?: true;
  checked(recipes: Recipes): Common<T>;
  choices(recipes: Recipes, text: Text): Choice<T>[];
  patch(value: T, recipes: Recipes): PatchObject;
}

export interface WholeRow {
  type: "whole";
  name: string;
  label: string;
  /** Text key of the field's placeholder. */
  hint: string;
  fold?: AdvancedField;
  min: number;
  max: number;
  read(recipe: Recipe): number | null | undefined;
  patch(value: number | null): PatchObject;
}

export type KindRow = ChoiceRow<unknown> | WholeRow;

export interface KindSection {
  /** The section's key in `Sections`; its title is the text "options.<key>". */
  key: keyof Sections;
  rows: readonly KindRow[];
}

const choiceRow = <T>(row: Omit<ChoiceRow<T>, "type">): KindRow => ({ type: "choice", ...row }) as ChoiceRow<unknown>;
const wholeRow = (row: Omit<WholeRow, "type">): WholeRow => ({ type: "whole", ...row });

/** The recipes' common value of one field. */
const field =
  <T>(read: (recipe: Recipe) => T) =>
  (recipes: Recipes): Common<T> =>
    commonValue(recipes, read);

/** Choices labelled one by one; "keep" reads the keep text. */
const labelled =
  <T extends string>(values: readonly T[], label: (value: T, text: Text) => string) =>
  (_recipes: Recipes, text: Text): Choice<T>[] =>
    values.map((value) => ({ value, label: value === "keep" ? text("options.keep") : label(value, text) }));

/** "Original" (null) and then the numbers. */
const numbers =
  (values: readonly number[], label: (value: number) => string) =>
  (_recipes: Recipes, text: Text): Choice<number | null>[] => [
    { value: null, label: text("video.original") },
    ...values.map((value) => ({ value, label: label(value) })),
  ];

const upper = (value: string) => value.toUpperCase();

export const QUALITY_VALUE_ROW = wholeRow({
  name: "quality.value",
  label: "quality.value",
  hint: "quality.valueHint",
  min: 30,
  max: 100,
  read: (r) => r.quality.value,
  patch: (value) => ({ quality: { value } }),
});

export const KIND_SECTIONS: readonly KindSection[] = [
  {
    key: "images",
    rows: [
      choiceRow({
        name: "image.format",
        label: "options.format",
        tags: true,
        checked: field((r) => r.image.format),
        choices: labelled(["keep", "jpeg", "png", "webp", "avif", "heic"] as const, (v) => (v === "webp" ? "WebP" : upper(v))),
        patch: (value) => ({ image: { format: value } }),
      }),
      wholeRow({
        name: "image.size",
        label: "image.size",
        hint: "image.sizeHint",
        fold: "imageSize",
        min: 1,
        max: 100000,
        read: (r) => r.image.maxEdge,
        patch: (value) => ({ image: { maxEdge: value } }),
      }),
      choiceRow({
        name: "image.animated",
        label: "image.animated",
        fold: "imageAnimated",
        checked: shownAnimated,
        choices: (recipes, text) =>
          (["keep", "mp4"] as const).map((value) => {
            const state = animatedChoice(recipes, value);
            return { value, label: value === "keep" ? text("options.keep") : "MP4", disabled: state.disabled, title: state.titleKey && text(state.titleKey) };
          }),
        patch: (value) => ({ image: { animated: value } }),
      }),
      choiceRow({
        name: "image.metadata",
        label: "image.metadata",
        fold: "imageMetadata",
        checked: field((r) => r.image.metadata),
        choices: (_recipes, text) => (["keep", "noLocation", "strip"] as const).map((value) => ({ value, label: text(`metadata.${value}`) })),
        patch: (value) => ({ image: { metadata: value } }),
      }),
    ],
  },
  {
    key: "video",
    rows: [
      choiceRow({
        name: "video.format",
        label: "options.format",
        tags: true,
        checked: field((r) => r.video.format),
        choices: labelled(["keep", "mp4", "mov", "mkv", "webm", "gif", "audio"] as const, (v, text) =>
          v === "audio" ? text("video.audioOnly") : v === "webm" ? "WebM" : upper(v),
        ),
        patch: (value: string, recipes) => videoFormatPatch(recipes, value),
      }),
      choiceRow({
        name: "video.codec",
        label: "video.codec",
        fold: "videoCodec",
        checked: shownCodec,
        choices: (recipes, text) =>
          (["auto", "h264", "hevc", "av1"] as const).map((value) => {
            const state = codecChoice(recipes, value);
            const label = value === "auto" ? text("video.codecAuto") : value === "h264" ? "H.264" : value === "hevc" ? "HEVC" : "AV1";
            return { value, label, disabled: state.disabled, title: state.titleKey && text(state.titleKey, state.titleValues) };
          }),
        patch: (value) => ({ video: { codec: value } }),
      }),
      choiceRow({
        name: "video.resolution",
        label: "video.resolution",
        fold: "videoResolution",
        checked: field((r) => r.video.maxHeight ?? null),
        choices: numbers([2160, 1080, 720], (value) => `${value}p`),
        patch: (value) => ({ video: { maxHeight: value } }),
      }),
      choiceRow({
        name: "video.fps",
        label: "video.fps",
        fold: "videoFps",
        checked: field((r) => r.video.maxFps ?? null),
        choices: numbers([60, 30], String),
        patch: (value) => ({ video: { maxFps: value } }),
      }),
      choiceRow({
        name: "video.audio",
        label: "video.audio",
        fold: "videoAudio",
        checked: field((r) => r.video.audio),
        choices: (_recipes, text) =>
          (["auto", "remove"] as const).map((value) => ({ value, label: text(value === "auto" ? "video.audioAuto" : "video.audioRemove") })),
        patch: (value) => ({ video: { audio: value } }),
      }),
      choiceRow({
        name: "video.encoder",
        label: "video.encoder",
        fold: "videoEncoder",
        checked: field((r) => r.video.hardware),
        choices: (_recipes, text) => [
          { value: false, label: text("video.best") },
          { value: true, label: text("video.fast") },
        ],
        patch: (value) => ({ video: { hardware: value } }),
      }),
    ],
  },
  {
    key: "audio",
    rows: [
      choiceRow({
        name: "audio.format",
        label: "options.format",
        tags: true,
        checked: field((r) => r.audio.format),
        choices: labelled(["keep", "m4a", "mp3", "opus", "flac", "alac", "wav"] as const, (v) => (v === "opus" ? "Opus" : upper(v))),
        patch: (value) => ({ audio: { format: value } }),
      }),
    ],
  },
  {
    key: "documents",
    rows: [
      choiceRow({
        name: "document.dpi",
        label: "document.dpi",
        checked: field((r) => r.document.maxDpi ?? null),
        choices: numbers([300, 150], String),
        patch: (value) => ({ document: { maxDpi: value } }),
      }),
    ],
  },
];
