// The current locale: chosen when the code loads (address parameter "lang", else the mirrored
// setting), changed only through applyLocale, and locked while the address fixes it.

import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { translate, type Locale, type TextValues } from "./translate";
import type { TextKey } from "./en";
import { pageStorage, readMirror } from "../settings/model";

/** "zh-Hans" for any Chinese tag (zh, zh-CN, zh_TW, ZH-Hant), else "en". */
export function languageOf(tag: string | null | undefined): Locale {
  return tag && /^zh(?:$|[-_]|\b)/i.test(tag) ? "zh-Hans" : "en";
}

export interface LocaleEnv {
  /** The page's root element, whose language attribute follows the locale. */
  root: { lang: string } | null;
  /** The page address's query, for example "?lang=zh-Hans". */
  search: string;
  /** The browser's preferred language. */
  systemLanguage: () => string | undefined;
  /** The locale setting of the settings mirror. */
  mirrorLocale: string;
}

export interface LocaleState {
  locale: Locale;
  setLocale: (locale: Locale) => void;
}

export interface LocaleController {
  store: StoreApi<LocaleState>;
  locked: () => boolean;
  systemLocale: () => Locale;
  resolve: (setting: string) => Locale;
  applyLocale: (setting: string, byUser: boolean) => void;
  /**
   * The language choice to show as chosen for a setting: the setting itself, unless the page
   * address fixes another language, which is then the one shown (so choosing the setting's
   * language is a change that lifts the lock).
   */
  shownChoice: (setting: string) => string;
}

export function createLocaleController(env: LocaleEnv): LocaleController {
  const systemLocale = () => languageOf(env.systemLanguage());
  const resolve = (setting: string): Locale =>
    setting === "en" || setting === "zh-Hans" ? setting : systemLocale();

  const params = new URLSearchParams(env.search);
  const lang = params.get("lang");
  let lock = lang !== null;
  const initial = lang ? languageOf(lang) : resolve(env.mirrorLocale);

  const store = createStore<LocaleState>()((set) => ({
    locale: initial,
    setLocale: (locale) => {
      if (env.root) env.root.lang = locale;
      set({ locale });
    },
  }));
  if (env.root) env.root.lang = initial;

  return {
    store,
    locked: () => lock,
    systemLocale,
    resolve,
    applyLocale(setting, byUser) {
      if (byUser) lock = false;
      if (lock) return;
      const next = resolve(setting);
      if (next !== store.getState().locale) store.getState().setLocale(next);
    },
    shownChoice(setting) {
      const current = store.getState().locale;
      return lock && resolve(setting) !== current ? current : setting;
    },
  };
}

function browserEnv(): LocaleEnv {
  const hasDocument = typeof document !== "undefined";
  return {
    root: hasDocument ? document.documentElement : null,
    search: typeof location !== "undefined" ? location.search : "",
    systemLanguage: () => (typeof navigator !== "undefined" ? navigator.language : undefined),
    mirrorLocale: readMirror(pageStorage()).locale,
  };
}

/** The page's locale controller. */
export const localeController = createLocaleController(browserEnv());
export const localeStore = localeController.store;

export const currentLocale = (): Locale => localeStore.getState().locale;

/** Plain lookup in the current locale, for toasts and texts built outside screens. */
export function t(key: TextKey | string, values?: TextValues): string {
  return translate(currentLocale(), key, values);
}

/** Lookup bound to the locale store: the component re-renders when the locale changes. */
export function useT(): (key: TextKey | string, values?: TextValues) => string {
  const locale = useStore(localeStore, (state) => state.locale);
  return (key, values) => translate(locale, key, values);
}

export function useLocale(): Locale {
  return useStore(localeStore, (state) => state.locale);
}
