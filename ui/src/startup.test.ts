import { describe, expect, it, vi } from "vitest";
import { createFakeShell } from "./bridge/fakeShell";
import { STORE_SAVE_FAILED_EVENT } from "./bridge/shell";
import { createLocaleController } from "./i18n/locale";
import { defaultRecipe } from "./ipc/tables";
import { createSettingsController } from "./settings/store";
import { wholeRecipePatch } from "./stores/settingsSync";
import { createApp } from "./stores/app";
import { createFakeBackend, listReply, makeItem, makeQueue } from "./testing/fakeBackend";
import { runStartSequence } from "./startup";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("start sequence", () => {
  it("loads, hands back the stored recipe and adds every opened path once", async () => {
    const shell = createFakeShell();
    const backend = createFakeBackend();
    const stored = { ...defaultRecipe(), quality: { mode: "lossless" as const } };
    shell.files.set("settings.json", new Map([["settings", { recipe: stored }]]));
    shell.handle("dev_flags", () => ({ autostart: true, ignored: "x" }));
    shell.handle("settings_path", () => "settings.json");
    // An "open-paths" event arrives while the pending paths are being taken.
    shell.handle("take_pending_open", () => {
      shell.emit("open-paths", ["/b.mp4"]);
      return ["/a.jpg"];
    });
    backend.recipeGet.mockResolvedValue(defaultRecipe());
    backend.queueState.mockResolvedValue(makeQueue());
    backend.recipeSet.mockResolvedValue({ recipe: stored, plans: [] });
    const listed: ReturnType<typeof makeItem>[] = [];
    backend.itemsAdd.mockImplementation(async (paths) => {
      const items = paths.map((path) => makeItem(`i${listed.length + 1}`, { path }));
      listed.push(...items);
      return items;
    });
    backend.itemsList.mockImplementation(async () => listReply([...listed]));
    backend.start.mockResolvedValue(makeQueue({ queued: 2 }));

    const app = createApp({
      backend,
      shell,
      settings: createSettingsController({ shell, storage: null }),
      locale: createLocaleController({ root: null, search: "", systemLanguage: () => "en", mirrorLocale: "en" }),
    });
    const flags = await runStartSequence(app);
    await flush();

    expect(flags).toEqual({ diag: false, autostart: true, autoquit: false, autocompare: false });
    expect(app.list.get().ready).toBe(true);
    expect(backend.recipeSet).toHaveBeenCalledWith(wholeRecipePatch(stored));
    expect(app.settings.get().recipe).toEqual(stored);
    expect(backend.itemsAdd.mock.calls.map((call) => call[0]).sort()).toEqual([["/a.jpg"], ["/b.mp4"]]);
    expect(app.list.get().items.map((item) => item.path).sort()).toEqual(["/a.jpg", "/b.mp4"]);
    expect(backend.start).toHaveBeenCalledTimes(1);

    // A second run in the same page does not wire the opened files again.
    vi.spyOn(shell, "listen");
    await runStartSequence(app);
    expect(shell.listen).not.toHaveBeenCalledWith("open-paths", expect.anything());
  });
});

describe("settings file", () => {
  it("shows the settings toast when the shell cannot write it", async () => {
    const shell = createFakeShell();
    shell.handle("settings_path", () => "settings.json");
    const settings = createSettingsController({ shell, storage: null });
    const app = createApp({
      backend: createFakeBackend(),
      shell,
      settings,
      locale: createLocaleController({ root: null, search: "", systemLanguage: () => "en", mirrorLocale: "en" }),
    });
    await settings.loadSettings();
    await settings.setSetting("notify", "on");
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    shell.emit(STORE_SAVE_FAILED_EVENT, { path: "settings.json", code: "io", message: "No space left on device" });
    expect(app.toast.store.getState().current?.message).toBe("Couldn’t save the settings");
    expect(app.settings.get().notify).toBe("on");
  });
});
