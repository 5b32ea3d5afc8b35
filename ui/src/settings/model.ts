// The settings record: defaults, repair of stored values, and the local-storage mirror.

import { RECIPE_SECTIONS, type Recipe, type RecipeSectionName } from "../ipc/records";
import { defaultRecipe } from "../ipc/tables";

export type ThemeSetting = "system" | "light" | "dark";
export type LocaleSetting = "system" | "en" | "zh-Hans";
export type ReducedMotionSetting = "system" | "on" | "off";
export type ParallelSetting = "auto" | 2 | 4 | 8;
export type NotifySetting = "off" | "on";
export type BackupDays = 1 | 7 | 30;

export interface Settings {
  theme: ThemeSetting;
  locale: LocaleSetting;
  reducedMotion: ReducedMotionSetting;
  recipe: Recipe | null;
  parallel: ParallelSetting;
  notify: NotifySetting;
  backupDays: BackupDays;
  advanced: boolean;
  onboarded: boolean;
  checkUpdates: boolean;
  updateCheckedAt: number | null;
}

export const BACKUP_DAYS: readonly BackupDays[] = [1, 7, 30];
export const PARALLEL_CHOICES: readonly ParallelSetting[] = ["auto", 2, 4, 8];

export function defaultSettings(): Settings {
  return {
    theme: "system",
    locale: "system",
    reducedMotion: "system",
    recipe: null,
    parallel: "auto",
    notify: "off",
    backupDays: 7,
    advanced: false,
    onboarded: false,
    checkUpdates: true,
    updateCheckedAt: null,
  };
}

export const MIRROR_KEY = "quillmark:settings";
export const SETTINGS_KEY = "settings";

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

function oneOf<T>(value: unknown, choices: readonly T[], fallback: T): T {
  return choices.includes(value as T) ? (value as T) : fallback;
}

const SECTION_ORDER: readonly RecipeSectionName[] = ["quality", "image", "video", "audio", "document", "output"];
const CODEC_AS_FORMAT = new Set(["hevc", "h264", "av1"]);

/** A stored recipe made whole: migrated, each section checked alone and replaced when broken. */
export function sanitizeRecipe(value: unknown): Recipe | null {
  if (!isObject(value)) return null;
  const stored: Record<string, unknown> = { ...value };
  // Older records kept the video codec in the format field.
  if (isObject(stored.video) && typeof stored.video.format === "string" && CODEC_AS_FORMAT.has(stored.video.format)) {
    const video = { ...stored.video };
    video.codec = video.codec ?? video.format;
    video.format = "keep";
    stored.video = video;
  }
  const defaults = defaultRecipe();
  const recipe = {} as Record<RecipeSectionName, unknown>;
  for (const name of SECTION_ORDER) {
    const section = isObject(stored[name]) ? (stored[name] as Record<string, unknown>) : {};
    const merged = { ...defaults[name], ...section };
    const parsed = RECIPE_SECTIONS[name].safeParse(merged);
    recipe[name] = parsed.success ? parsed.data : defaults[name];
  }
  return recipe as Recipe;
}

/** Any stored value as a valid record; fields outside their values take their defaults. */
export function normalizeSettings(value: unknown): Settings {
  const defaults = defaultSettings();
  if (!isObject(value)) return defaults;
  const at = value.updateCheckedAt;
  return {
    theme: oneOf(value.theme, ["system", "light", "dark"] as const, defaults.theme),
    locale: oneOf(value.locale, ["system", "en", "zh-Hans"] as const, defaults.locale),
    reducedMotion: oneOf(value.reducedMotion, ["system", "on", "off"] as const, defaults.reducedMotion),
    recipe: sanitizeRecipe(value.recipe),
    parallel: oneOf(value.parallel, PARALLEL_CHOICES, defaults.parallel),
    notify: oneOf(value.notify, ["off", "on"] as const, defaults.notify),
    backupDays: oneOf(value.backupDays, BACKUP_DAYS, defaults.backupDays),
    advanced: value.advanced === true,
    onboarded: value.onboarded === true,
    checkUpdates: value.checkUpdates !== false,
    updateCheckedAt:
      typeof at === "number" && Number.isInteger(at) && at >= 0 && at <= Number.MAX_SAFE_INTEGER ? at : null,
  };
}

/** The part of the page's local storage the mirror uses. */
export interface MirrorStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function pageStorage(): MirrorStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readMirror(storage: MirrorStorage | null): Settings {
  try {
    const textValue = storage?.getItem(MIRROR_KEY);
    return textValue == null ? defaultSettings() : normalizeSettings(JSON.parse(textValue));
  } catch {
    return defaultSettings();
  }
}

export function writeMirror(storage: MirrorStorage | null, settings: Settings): void {
  try {
    storage?.setItem(MIRROR_KEY, JSON.stringify(settings));
  } catch {
    // a full or blocked storage only loses the mirror
  }
}
