import { describe, expect, it } from "vitest";
import { createDesktopShell } from "../bridge/desktopShell";
import { createFakeShell } from "../bridge/fakeShell";
import { STORE_SAVE_FAILED_EVENT } from "../bridge/shell";
import { createLocaleController } from "../i18n/locale";
import { defaultRecipe } from "../ipc/tables";
import { createListStore } from "./list";
import { createFakeBackend } from "../testing/fakeBackend";
import { createSettingChoices } from "./settingChoices";
import { defaultSettings, MIRROR_KEY, normalizeSettings, sanitizeRecipe, type MirrorStorage } from "../settings/model";
import { createSettingsController } from "../settings/store";
import { notifyTexts, sendStoredRecipe, startBackendSync, wholeRecipePatch } from "./settingsSync";

function memoryStorage(initial?: unknown): MirrorStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(MIRROR_KEY, typeof initial === "string" ? initial : JSON.stringify(initial));
  return { data, getItem: (key) => data.get(key) ?? null, setItem: (key, value) => void data.set(key, value) };
}

const mirrored = (storage: { data: Map<string, string> }) => JSON.parse(storage.data.get(MIRROR_KEY) ?? "null");

describe("normalising stored settings", () => {
  it.each([
    ["parallel as text", { parallel: "4" }, { parallel: "auto" }],
    ["parallel as number", { parallel: 4 }, { parallel: 4 }],
    ["backupDays out of choice", { backupDays: 14 }, { backupDays: 7 }],
    ["backupDays as text", { backupDays: "30" }, { backupDays: 7 }],
    ["checkUpdates not exactly false", { checkUpdates: "no" }, { checkUpdates: true }],
    ["checkUpdates false", { checkUpdates: false }, { checkUpdates: false }],
    ["advanced truthy", { advanced: 1 }, { advanced: false }],
    ["updateCheckedAt negative", { updateCheckedAt: -1 }, { updateCheckedAt: null }],
    ["updateCheckedAt fractional", { updateCheckedAt: 1.5 }, { updateCheckedAt: null }],
    ["updateCheckedAt valid", { updateCheckedAt: 1700000000000 }, { updateCheckedAt: 1700000000000 }],
    ["unknown theme", { theme: "blue" }, { theme: "system" }],
    ["locale", { locale: "zh-Hans" }, { locale: "zh-Hans" }],
  ])("%s", (_name, stored, expected) => {
    expect(normalizeSettings(stored)).toMatchObject(expected);
  });

  it.each([[null], ["text"], [[1, 2]], [7]])("gives the defaults for %j", (stored) => {
    expect(normalizeSettings(stored)).toEqual(defaultSettings());
  });

  it("moves an old codec-as-format into the codec", () => {
    const recipe = sanitizeRecipe({ video: { format: "hevc" } });
    expect(recipe?.video).toEqual({ ...defaultRecipe().video, format: "keep", codec: "hevc" });
    expect(sanitizeRecipe({ video: { format: "av1", codec: "h264" } })?.video.codec).toBe("h264");
  });

  it("replaces only the broken sections of a stored recipe", () => {
    const recipe = sanitizeRecipe({
      quality: { mode: "custom", value: 70 },
      image: { metadata: "none" },
      output: { mode: "beside", suffix: "-small" },
      audio: "loud",
      extra: true,
    });
    expect(recipe).toEqual({
      ...defaultRecipe(),
      quality: { mode: "custom", value: 70 },
      output: { ...defaultRecipe().output, mode: "beside", suffix: "-small" },
    });
    expect(sanitizeRecipe({ image: { maxEdge: null } })?.image).toEqual(defaultRecipe().image);
    expect(sanitizeRecipe("recipe")).toBeNull();
  });
});

describe("settings persistence", () => {
  function desktop(path = "settings.json", mirror?: unknown) {
    const shell = createFakeShell();
    shell.handle("settings_path", () => path);
    const storage = memoryStorage(mirror);
    const settings = createSettingsController({ shell, storage });
    return { shell, storage, settings };
  }

  it("starts from the mirror and keeps it when the file has no record", async () => {
    const { shell, storage, settings } = desktop("settings.json", { theme: "dark", backupDays: 30 });
    expect(settings.get()).toMatchObject({ theme: "dark", backupDays: 30 });
    await settings.loadSettings();
    expect(settings.store.getState().loaded).toBe(true);
    expect(settings.get().theme).toBe("dark");
    await settings.setSetting("notify", "on");
    const file = shell.files.get("settings.json")!;
    expect(file.get("settings")).toMatchObject({ theme: "dark", backupDays: 30, notify: "on" });
    expect(mirrored(storage)).toMatchObject({ notify: "on" });
  });

  it("takes the file's record over the mirror, normalised", async () => {
    const { shell, storage, settings } = desktop("settings.json", { theme: "dark" });
    shell.files.set("settings.json", new Map([["settings", { theme: "light", parallel: "8" }]]));
    await settings.loadSettings();
    expect(settings.get()).toMatchObject({ theme: "light", parallel: "auto" });
    expect(mirrored(storage)).toMatchObject({ theme: "light" });
  });

  it("with a custom data folder ignores the mirror and never writes it", async () => {
    const { shell, storage, settings } = desktop("/data/settings.json", { theme: "dark" });
    await settings.loadSettings();
    expect(settings.customDataFolder()).toBe(true);
    expect(settings.get()).toEqual(defaultSettings());
    expect(shell.files.get("/data/settings.json")!.has("settings")).toBe(false);
    await settings.saveSetting("onboarded", true);
    expect(shell.files.get("/data/settings.json")!.get("settings")).toMatchObject({ onboarded: true });
    expect(shell.saves.get("/data/settings.json")).toBe(1);
    expect(mirrored(storage)).toEqual({ theme: "dark" });
  });

  it("round-trips a record through the file into a fresh page", async () => {
    const first = desktop();
    await first.settings.loadSettings();
    await first.settings.setSetting("backupDays", 1);
    await first.settings.setSetting("recipe", { ...defaultRecipe(), quality: { mode: "lossless" } });

    const shell = createFakeShell();
    shell.handle("settings_path", () => "settings.json");
    shell.files.set("settings.json", first.shell.files.get("settings.json")!);
    const second = createSettingsController({ shell, storage: memoryStorage() });
    await second.loadSettings();
    expect(second.get()).toEqual(first.settings.get());
    const fromMirror = createSettingsController({ shell: null, storage: first.storage });
    expect(fromMirror.get()).toEqual(first.settings.get());
  });

  it("leaves loaded false when the file cannot be opened, yet keeps writing the mirror", async () => {
    const { shell, storage, settings } = desktop();
    shell.failStore("no store");
    await expect(settings.loadSettings()).rejects.toBe("no store");
    expect(settings.store.getState().loaded).toBe(false);
    await settings.setSetting("theme", "dark");
    expect(mirrored(storage)).toMatchObject({ theme: "dark" });
  });

  it("reports a failed automatic write of its own file, not of another", async () => {
    const { shell, settings } = desktop("/data/settings.json");
    await settings.loadSettings();
    const failures: string[] = [];
    settings.onSaveFailed((message) => failures.push(message));
    shell.emit(STORE_SAVE_FAILED_EVENT, { path: "other.json", code: "io", message: "elsewhere" });
    shell.emit(STORE_SAVE_FAILED_EVENT, { path: "/data/settings.json", code: "io", message: "No space left on device" });
    expect(failures).toEqual(["No space left on device"]);
  });

  it("treats a damaged mirror as the defaults", () => {
    const settings = createSettingsController({ shell: null, storage: memoryStorage("{not json") });
    expect(settings.get()).toEqual(defaultSettings());
  });
});

function syncSetup() {
  const shell = createFakeShell();
  shell.handle("settings_path", () => "settings.json");
  shell.handle("system_prefs", () => null);
  const backend = createFakeBackend();
  backend.lightLimitSet.mockResolvedValue({ limit: 4 });
  backend.housekeeping.mockResolvedValue({ removed: 0 });
  const settings = createSettingsController({ shell, storage: memoryStorage() });
  const locale = createLocaleController({ root: null, search: "", systemLanguage: () => "en", mirrorLocale: "en" });
  return { shell, backend, settings, locale };
}

describe("back-end synchronisation", () => {
  it("waits for loading, then sends each changed field", async () => {
    const { shell, backend, settings, locale } = syncSetup();
    startBackendSync({ backend, shell, settings, locale });
    await settings.setSetting("parallel", 4);
    expect(backend.lightLimitSet).not.toHaveBeenCalled();

    await settings.loadSettings();
    expect(backend.lightLimitSet).toHaveBeenCalledWith(4);
    expect(shell.callsOf("system_prefs")).toEqual([{ prefs: { notify: false, texts: notifyTexts("en") } }]);

    await settings.setSetting("parallel", "auto");
    await settings.setSetting("backupDays", 30);
    await settings.setSetting("theme", "dark");
    expect(backend.lightLimitSet).toHaveBeenLastCalledWith(null);
    expect(backend.housekeeping).toHaveBeenCalledWith(30);
    expect(shell.callsOf("system_prefs")).toHaveLength(1);

    locale.applyLocale("zh-Hans", true);
    const prefs = shell.callsOf("system_prefs");
    expect(prefs).toHaveLength(2);
    expect(prefs[1]).toEqual({ prefs: { notify: false, texts: notifyTexts("zh-Hans") } });
  });

  it("never bounces two quick changes back through the store's echo", async () => {
    const bridge = {
      protocol: 1,
      onEvent: null,
      post: async (message: string) => {
        await new Promise((resolve) => setTimeout(resolve, 5));
        const { cmd } = JSON.parse(message) as { cmd: string };
        const ok = cmd === "settings_path" ? "settings.json" : cmd === "store.get" ? {} : null;
        return JSON.stringify({ ok });
      },
    };
    const shell = createDesktopShell(bridge);
    const backend = createFakeBackend();
    backend.lightLimitSet.mockResolvedValue({ limit: 4 });
    const settings = createSettingsController({ shell, storage: memoryStorage() });
    const locale = createLocaleController({ root: null, search: "", systemLanguage: () => "en", mirrorLocale: "en" });
    await settings.loadSettings();
    startBackendSync({ backend, shell: null, settings, locale });
    const seen: unknown[] = [];
    settings.store.subscribe((state) => seen.push(state.settings.parallel));
    await Promise.all([settings.setSetting("parallel", 2), settings.setSetting("parallel", 8)]);
    expect(seen).toEqual([2, 8]);
    expect(backend.lightLimitSet.mock.calls).toEqual([[null], [2], [8]]);
    expect(settings.get().parallel).toBe(8);
  });

  it("builds the notification texts with their placeholders in place", () => {
    expect(notifyTexts("en")).toEqual({
      title: "Quillmark",
      files: "{n} files",
      fileOne: "1 file",
      saved: "{files} · saved {saved} ({p})",
      failed: "{files} · {failed} failed",
    });
  });
});

describe("stored recipe to the back end", () => {
  it("fills absent optional fields with null", () => {
    const patch = wholeRecipePatch({ ...defaultRecipe(), image: { ...defaultRecipe().image, maxEdge: 800 } });
    expect(patch.image).toMatchObject({ maxEdge: 800 });
    expect(patch.quality).toEqual({ mode: "smart", targetBytes: null, value: null });
    expect(patch.output).toMatchObject({ folder: null, suffix: "-quill" });
  });

  it("falls back to one section at a time when refused whole", async () => {
    const backend = createFakeBackend();
    const list = createListStore(backend);
    const stored = { ...defaultRecipe(), output: { mode: "beside" as const, suffix: "-s", keepDates: false } };
    backend.recipeSet.mockImplementation(async (patch) => {
      if (Object.keys(patch).length !== 1 || !("output" in patch)) throw { code: "invalid_recipe", message: "no" };
      return { recipe: stored, plans: [] };
    });
    await sendStoredRecipe(list, stored);
    expect(backend.recipeSet).toHaveBeenCalledTimes(7);
    expect(list.get().recipe?.output).toEqual(stored.output);
    expect(list.get().error).toBeNull();
  });
});

describe("setting choices", () => {
  function choicesSetup(batches: number | Error) {
    const { shell, backend, settings, locale } = syncSetup();
    if (batches instanceof Error) backend.backupsInfo.mockRejectedValue(batches);
    else backend.backupsInfo.mockResolvedValue({ bytes: batches * 100, batches });
    backend.backupsClear.mockResolvedValue({ removed: 1 });
    const toasts: string[] = [];
    const choices = createSettingChoices({ backend, shell, settings, locale, showToast: (message) => toasts.push(message) });
    startBackendSync({ backend, shell, settings, locale });
    return { shell, backend, settings, choices, toasts };
  }

  it.each([
    ["shorter with originals", 7, 1, 2, 1, [1]],
    ["shorter while the figures fail", 30, 7, new Error("io"), 7, [7]],
    ["longer", 7, 30, 2, 30, [30]],
    ["the same", 7, 7, 2, 7, []],
  ])("sets the retention at once: %s", async (_name, from, to, batches, kept, housekeeping) => {
    const { backend, settings, choices } = choicesSetup(batches as number | Error);
    await settings.loadSettings();
    await settings.setSetting("backupDays", from as 1 | 7 | 30);
    backend.housekeeping.mockClear();
    await choices.chooseBackupDays(to as 1 | 7 | 30);
    expect(settings.get().backupDays).toBe(kept);
    expect(backend.housekeeping.mock.calls.map((call) => call[0])).toEqual(housekeeping);
  });

  it("clears the stored originals without a question", async () => {
    const { backend, choices } = choicesSetup(3);
    expect(await choices.clearStoredOriginals()).toBe("cleared");
    expect(backend.backupsClear).toHaveBeenCalledTimes(1);
  });

  it("shows a toast when clearing fails", async () => {
    const { backend, choices, toasts } = choicesSetup(2);
    backend.backupsClear.mockRejectedValue({ code: "not_allowed", message: "busy" });
    expect(await choices.clearStoredOriginals()).toBe("failed");
    expect(toasts).toEqual(["Couldn’t clear the stored originals"]);
  });

  it("turns notify back off when the permission is refused", async () => {
    const { shell, settings, choices, toasts } = choicesSetup(0);
    await settings.loadSettings();
    shell.handle("notify_permission", () => false);
    await choices.chooseNotify("on");
    expect(settings.get().notify).toBe("off");
    expect(toasts).toEqual(["Notifications for Quillmark are off in the system settings"]);
    shell.handle("notify_permission", () => true);
    await choices.chooseNotify("on");
    expect(settings.get().notify).toBe("on");
    const prefs = shell.callsOf("system_prefs").map((call) => (call.prefs as { notify: boolean }).notify);
    expect(prefs).toEqual([false, true, false, true]);
  });

  it("keeps notify on without asking in browser mode", async () => {
    const backend = createFakeBackend();
    const settings = createSettingsController({ shell: null, storage: memoryStorage() });
    const locale = createLocaleController({ root: null, search: "", systemLanguage: () => "en", mirrorLocale: "en" });
    const toasts: string[] = [];
    const choices = createSettingChoices({ backend, shell: null, settings, locale, showToast: (m) => toasts.push(m) });
    await choices.chooseNotify("on");
    expect(settings.get().notify).toBe("on");
    expect(toasts).toEqual([]);
  });
});
