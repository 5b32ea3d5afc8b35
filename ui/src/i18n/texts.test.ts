import { describe, expect, it } from "vitest";
import { en } from "./en";
import { zhHans } from "./zhHans";
import { codeText, countText, tagText, translate } from "./translate";
import { createLocaleController, languageOf } from "./locale";

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe("text tables", () => {
  it("hold the same keys in the same order", () => {
    expect(Object.keys(zhHans)).toEqual(Object.keys(en));
  });

  it("hold the same placeholders in every text", () => {
    const differing = Object.keys(en).filter(
      (key) =>
        JSON.stringify(placeholders(en[key as keyof typeof en])) !==
        JSON.stringify(placeholders(zhHans[key as keyof typeof zhHans])),
    );
    expect(differing).toEqual([]);
  });

  it("translate every text that is not a name, a figure or a file name", () => {
    const same = Object.keys(en).filter((key) => en[key as keyof typeof en] === zhHans[key as keyof typeof zhHans]);
    expect(same).toEqual([
      "quality.valueHint", "settings.english", "settings.chinese", "settings.version", "menubar.app",
      "tag.hevcForHdr", "tag.av1Playback", "tag.hdrGainMap", "compare.actual", "onboarding.sample.photo",
    ]);
  });

  it("name no macOS parts or Mac key symbols", () => {
    const mac = /Finder|System Settings|⌘|⇧|⌥|⎋|↩|\bM3\b|A17|访达|macOS|Dock/;
    const offending = [...Object.values(en), ...Object.values(zhHans)].filter((text) => mac.test(text));
    expect(offending).toEqual([]);
  });

  it("have a One key beside every counted key", () => {
    const counted = [
      ["header.files", "header.fileOne"], ["status.files", "status.fileOne"], ["list.pages", "list.pageOne"],
      ["settings.days", "settings.dayOne"], ["settings.originalsValue", "settings.originalsValueOne"],
      ["output.replaceHint", "output.replaceHintOne"],
    ];
    for (const [plural, one] of counted) {
      expect(en).toHaveProperty(plural!);
      expect(en).toHaveProperty(one!);
    }
  });
});

describe("translate", () => {
  it.each([
    [{ n: 3 }, "3 files"],
    [undefined, "{n} files"],
    [{ n: "{n}" }, "{n} files"],
    [{ other: 1 }, "{n} files"],
    [{ n: 1234567 }, "1234567 files"],
  ])("header.files with %j gives %j", (values, expected) => {
    expect(translate("en", "header.files", values)).toBe(expected);
  });

  it("falls back to English, then to the key", () => {
    expect(translate("zh-Hans", "no.such.key")).toBe("no.such.key");
    expect(translate("zh-Hans", "header.files", { n: 2 })).toBe("2 个文件");
  });

  it("takes the One key for exactly 1", () => {
    expect(countText("en", "header.files", "header.fileOne", 1)).toBe("1 file");
    expect(countText("en", "header.files", "header.fileOne", 0)).toBe("0 files");
    expect(countText("en", "settings.originalsValue", "settings.originalsValueOne", 1, { size: "3.4 MB", days: 1 })).toBe("3.4 MB · 1 day");
  });

  it.each([
    ["restore_conflict", "The file changed since"],
    ["invalid_response", "invalid_response"],
    ["ipc", "ipc"],
    ["toString", "toString"],
  ])("codeText of %s is %j", (code, expected) => {
    expect(codeText("en", code)).toBe(expected);
  });

  it("builds the restore toast from a code text", () => {
    expect(translate("en", "toast.restoreFailed", { what: codeText("en", "restore_conflict") })).toBe(
      "Couldn’t restore: The file changed since",
    );
  });

  it("gives a tag, else the code text, else the code", () => {
    expect(tagText("en", "legacyToMp4")).toBe("Legacy");
    expect(tagText("en", "pdfSigned")).toBe("Signed, left untouched");
    expect(tagText("en", "odd")).toBe("odd");
  });
});

describe("locale", () => {
  it.each([
    ["zh", "zh-Hans"], ["zh-CN", "zh-Hans"], ["zh_TW", "zh-Hans"], ["ZH-Hant", "zh-Hans"], ["zh-TW", "zh-Hans"],
    ["en-GB", "en"], ["fr", "en"], ["zhx", "en"], ["", "en"], [undefined, "en"],
  ])("%s speaks %s", (tag, locale) => {
    expect(languageOf(tag)).toBe(locale);
  });

  const env = (search: string, mirrorLocale: string, system = "en-US") => ({
    root: { lang: "" },
    search,
    systemLanguage: () => system,
    mirrorLocale,
  });

  it("starts from the mirror, or the system for system", () => {
    expect(createLocaleController(env("", "zh-Hans")).store.getState().locale).toBe("zh-Hans");
    expect(createLocaleController(env("", "system", "zh-CN")).store.getState().locale).toBe("zh-Hans");
  });

  it("keeps a locale fixed by the address until the user chooses", () => {
    const e = env("?lang=zh-Hans", "en");
    const control = createLocaleController(e);
    expect(control.store.getState().locale).toBe("zh-Hans");
    expect(e.root.lang).toBe("zh-Hans");
    control.applyLocale("en", false);
    expect(control.store.getState().locale).toBe("zh-Hans");
    control.applyLocale("en", true);
    expect(control.store.getState().locale).toBe("en");
    expect(e.root.lang).toBe("en");
    control.applyLocale("zh-Hans", false);
    expect(control.store.getState().locale).toBe("zh-Hans");
  });

  it.each([
    ["en", "zh-Hans"],
    ["zh-Hans", "zh-Hans"],
    ["system", "zh-Hans"],
  ])("shows the address's language as chosen over the setting %s", (setting, shown) => {
    const control = createLocaleController(env("?lang=zh-Hans", setting));
    expect(control.shownChoice(setting)).toBe(shown);
    control.applyLocale(setting === "zh-Hans" ? "en" : setting, true);
    expect(control.shownChoice("en")).toBe("en");
    expect(control.store.getState().locale).toBe("en");
  });

  it("locks on an empty lang parameter without changing the locale", () => {
    const control = createLocaleController(env("?lang=", "en", "zh"));
    expect(control.locked()).toBe(true);
    expect(control.store.getState().locale).toBe("en");
  });
});
