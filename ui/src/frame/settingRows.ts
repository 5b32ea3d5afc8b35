// The settings view's rows, declared: each section's rows by name, and every row that is a
// group of choices writing one setting. The other rows (figures and buttons) are the view's own.

import type { Choice } from "../options/RadioGroup";
import {
  BACKUP_DAYS, PARALLEL_CHOICES, type LocaleSetting, type NotifySetting, type ParallelSetting,
  type ReducedMotionSetting, type Settings, type ThemeSetting,
} from "../settings/model";
import { app } from "../stores/app";

type Text = (key: string, values?: Record<string, string | number>) => string;

/** What the choice rows read when the view renders. */
export interface RowState {
  settings: Settings;
  /** The list recipe's keep-dates flag; undefined before the recipe is known. */
  keepDates: boolean | undefined;
  /** Asks for the stored-originals figures again. */
  askAgain(): void;
}

/** A labelled group of choices; its label's text key names the group too. */
export interface ChoiceSetting<T> {
  label: string;
  checked(state: RowState): T | undefined;
  choices(text: Text): Choice<T>[];
  choose(value: T, state: RowState): void;
}

const choice = <T>(value: T, label: string, lang?: string): Choice<T> => ({ value, label, ...(lang ? { lang } : {}) });
const setting = <T>(row: ChoiceSetting<T>) => row as ChoiceSetting<unknown>;

export const CHOICE_ROWS = {
  theme: setting<ThemeSetting>({
    label: "settings.theme",
    checked: ({ settings }) => settings.theme,
    choices: (text) => [choice("system", text("settings.auto")), choice("light", text("settings.light")), choice("dark", text("settings.dark"))],
    choose: (value) => void app().settings.setSetting("theme", value),
  }),
  language: setting<LocaleSetting>({
    label: "settings.language",
    checked: ({ settings }) => app().locale.shownChoice(settings.locale) as LocaleSetting,
    choices: (text) => [
      choice("system", text("settings.auto")),
      choice("en", text("settings.english"), "en"),
      choice("zh-Hans", text("settings.chinese"), "zh-Hans"),
    ],
    choose: (value) => void app().choices.chooseLocale(value),
  }),
  motion: setting<ReducedMotionSetting>({
    label: "settings.motion",
    checked: ({ settings }) => settings.reducedMotion,
    choices: (text) => [choice("system", text("settings.auto")), choice("off", text("settings.on")), choice("on", text("settings.off"))],
    choose: (value) => void app().settings.setSetting("reducedMotion", value),
  }),
  keepDates: setting<"on" | "off">({
    label: "settings.keepDates",
    checked: ({ keepDates }) => (keepDates === undefined ? undefined : keepDates ? "on" : "off"),
    choices: (text) => [choice("on", text("settings.on")), choice("off", text("settings.off"))],
    choose: (value) => void app().actions.applyRecipe({ output: { keepDates: value === "on" } }),
  }),
  keepFor: setting({
    label: "settings.keepFor",
    checked: ({ settings }) => settings.backupDays,
    choices: (text) => BACKUP_DAYS.map((n) => choice(n, n === 1 ? text("settings.dayOne") : text("settings.days", { n }))),
    choose: (value, { askAgain }) => void app().choices.chooseBackupDays(value).then(askAgain),
  }),
  parallel: setting<ParallelSetting>({
    label: "settings.parallel",
    checked: ({ settings }) => settings.parallel,
    choices: (text) => PARALLEL_CHOICES.map((value) => choice(value, value === "auto" ? text("settings.auto") : String(value))),
    choose: (value) => void app().settings.setSetting("parallel", value),
  }),
  finished: setting<NotifySetting>({
    label: "settings.finished",
    checked: ({ settings }) => settings.notify,
    choices: (text) => [choice("off", text("settings.nothing")), choice("on", text("settings.notify"))],
    choose: (value) => void app().choices.chooseNotify(value),
  }),
};

export type ChoiceRowName = keyof typeof CHOICE_ROWS;
/** The view's own rows. */
export type OwnRowName = "originals" | "version" | "autoUpdate" | "tutorial" | "engines" | "support";

export const SETTINGS_SECTIONS: ReadonlyArray<{ title: string; rows: ReadonlyArray<ChoiceRowName | OwnRowName> }> = [
  { title: "settings.appearance", rows: ["theme", "language", "motion"] },
  { title: "settings.output", rows: ["keepDates", "originals", "keepFor"] },
  { title: "settings.processing", rows: ["parallel", "finished"] },
  { title: "settings.about", rows: ["version", "autoUpdate", "tutorial", "engines", "support"] },
];
