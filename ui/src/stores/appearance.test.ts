import { describe, expect, it } from "vitest";
import { createFakeShell } from "../bridge/fakeShell";
import { createLocaleController } from "../i18n/locale";
import { createStore } from "zustand/vanilla";
import { holdMotionWhileLanding, motionStore, MOTION_LIMIT, startAppearance, type MediaQueryLike } from "./appearance";
import { initialListState, type ListState } from "./list";
import { createSettingsController } from "../settings/store";

function fakeRoot() {
  const attributes = new Map<string, string>();
  return {
    attributes,
    setAttribute: (name: string, value: string) => void attributes.set(name, value),
    removeAttribute: (name: string) => void attributes.delete(name),
  };
}

function fakeMedia(matches: boolean) {
  const listeners = new Set<() => void>();
  const media: MediaQueryLike & { set(value: boolean): void } = {
    matches,
    addEventListener: (_type, listener) => void listeners.add(listener),
    removeEventListener: (_type, listener) => void listeners.delete(listener),
    set(value) {
      media.matches = value;
      for (const listener of listeners) listener();
    },
  };
  return media;
}

describe("appearance appliers", () => {
  it("sets theme, motion and language on the root and the window", async () => {
    const root = fakeRoot();
    const lang = { lang: "" };
    const shell = createFakeShell();
    const media = fakeMedia(false);
    const locale = createLocaleController({ root: lang, search: "", systemLanguage: () => "zh-CN", mirrorLocale: "en" });
    const settings = createSettingsController({ shell: null, storage: null });
    let languageChanged: () => void = () => undefined;
    const stop = startAppearance(settings, {
      root,
      shell,
      locale,
      matchMedia: () => media,
      onLanguageChange: (listener) => {
        languageChanged = listener;
        return () => undefined;
      },
    });
    expect(root.attributes.has("data-theme")).toBe(false);
    expect(shell.themes).toEqual([null]);
    expect(lang.lang).toBe("zh-Hans");

    await settings.setSetting("theme", "dark");
    expect(root.attributes.get("data-theme")).toBe("dark");
    expect(shell.themes).toEqual([null, "dark"]);

    media.set(true);
    expect(root.attributes.has("data-reduced-motion")).toBe(true);
    expect(motionStore.getState().reduced).toBe(true);
    await settings.setSetting("reducedMotion", "off");
    expect(root.attributes.has("data-reduced-motion")).toBe(false);
    expect(motionStore.getState().reduced).toBe(false);

    await settings.setSetting("locale", "en");
    expect(lang.lang).toBe("en");
    await settings.setSetting("locale", "system");
    expect(locale.store.getState().locale).toBe("zh-Hans");
    languageChanged();
    expect(locale.store.getState().locale).toBe("zh-Hans");
    stop();
  });

  it("holds motion while an add of more than the limit lands, and lets go after it ends or at once when stopped", () => {
    const root = fakeRoot();
    const list = createStore<ListState>()(() => ({ ...initialListState(), scanning: MOTION_LIMIT + 1 }));
    // The release waits for `later`: the test runs it by hand.
    const pending: Array<() => void> = [];
    const later = (run: () => void) => {
      pending.push(run);
      return () => void pending.splice(pending.indexOf(run), 1);
    };
    const stop = holdMotionWhileLanding(list, root, later);
    const still = () => [root.attributes.has("data-still"), motionStore.getState().landing];
    expect(still()).toEqual([true, true]);
    for (const [scanning, held, waiting] of [
      [5000, true, 0],
      [null, true, 1], // over, and let go later
      [MOTION_LIMIT, true, 1], // a small add meanwhile changes nothing
      [MOTION_LIMIT + 1, true, 0], // a big one keeps holding, and the release is called off
      [null, true, 1],
    ] as const) {
      list.setState({ scanning });
      expect([...still(), pending.length], `scanning ${scanning}`).toEqual([held, held, waiting]);
    }
    pending[0]!();
    expect(still()).toEqual([false, false]);
    list.setState({ scanning: MOTION_LIMIT });
    expect(still()).toEqual([false, false]);
    // The user's preference is its own: the landing neither sets nor clears it.
    list.setState({ scanning: 5000 });
    expect(motionStore.getState().reduced).toBe(false);
    expect(still()).toEqual([true, true]);
    stop();
    expect(still()).toEqual([false, false]);
    list.setState({ scanning: 6000 });
    expect(still()).toEqual([false, false]);
  });
});
