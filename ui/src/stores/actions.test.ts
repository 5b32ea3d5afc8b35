import { describe, expect, it } from "vitest";
import { BackendError } from "../backend/types";
import { createLocaleController } from "../i18n/locale";
import { createSettingsController } from "../settings/store";
import { createFakeBackend, listReply, makeItem, makeQueue, makeResult, recipe } from "../testing/fakeBackend";
import { createApp } from "./app";

function setup() {
  const backend = createFakeBackend();
  backend.recipeGet.mockResolvedValue(recipe());
  backend.queueState.mockResolvedValue(makeQueue());
  backend.itemsList.mockResolvedValue(listReply([]));
  let clock = 0;
  const app = createApp({
    backend,
    shell: null,
    settings: createSettingsController({ shell: null, storage: null }),
    locale: createLocaleController({ root: null, search: "", systemLanguage: () => "en", mirrorLocale: "en" }),
    now: () => clock,
  });
  return { backend, app, tick: (ms: number) => (clock += ms) };
}

describe("actions", () => {
  it("adds paths, notes their positions and shows all kinds", async () => {
    const { backend, app, tick } = setup();
    const added = [makeItem("i1"), makeItem("i2", { kind: "video", format: "mp4" })];
    backend.itemsAdd.mockResolvedValue(added);
    backend.itemsList.mockResolvedValue(listReply(added));
    const firsts: string[] = [];
    app.actions.onItemsAdded((id) => firsts.push(id));
    app.view.setFilter("images");
    await app.actions.addPaths(["/p/i1.jpg", "/p/i2.mp4"]);
    expect(app.list.get().items).toHaveLength(2);
    expect(app.view.get().filter).toBe("all");
    expect(firsts).toEqual(["i1"]);
    expect(app.actions.entrancePosition("i2")).toBe(1);
    tick(1001);
    expect(app.actions.entrancePosition("i2")).toBeUndefined();
  });

  it.each([
    [{ note: "scanLimit", message: "only the first 50000 files were added" }, "Only the first 50000 files were added. Add the folders inside one at a time."],
    [{ note: "scanStopped", message: "stopped" }, "Stopped: only the files found before the stop were added"],
    [{ note: "scanOther", message: "the core's own words" }, "the core's own words"],
  ])("shows why a scan ended early (%j)", async (note, shown) => {
    const { backend, app } = setup();
    await app.list.init();
    const added = [makeItem("i1")];
    backend.itemsAdd.mockImplementation(async () => {
      backend.emit("scan-progress", { found: 1 });
      backend.emit("scan-progress", { found: 50000, ...note });
      return added;
    });
    backend.itemsList.mockResolvedValue(listReply(added));
    await app.actions.addPaths(["/"]);
    expect(app.list.get().scanning).toBeNull();
    expect(app.toast.get().current?.message).toBe(shown);
    // The next add starts without it.
    backend.itemsAdd.mockResolvedValue([]);
    app.toast.dismiss(app.toast.get().current!.id);
    await app.actions.addPaths(["/p/x.jpg"]);
    expect(app.list.get().scanNote).toBeNull();
    expect(app.toast.get().current).toBeNull();
  });

  it("reports a failed add with its own text", async () => {
    const { app } = setup();
    await app.actions.addPaths(["/p/x.jpg"]);
    expect(app.toast.get().current?.message).toBe("Couldn’t add files");
    expect(app.list.get().error).toBeNull();
    await app.actions.addPaths([]);
  });

  it("reports other failures with the code's text, or the bare code", async () => {
    const { backend, app } = setup();
    // A thrown value that is not a BackendError counts as "internal".
    backend.start.mockRejectedValue({ code: "invalid_response", message: "x" });
    await app.actions.startRun();
    expect(app.toast.get().current?.message).toBe("Internal error");
    backend.start.mockRejectedValue(new BackendError("invalid_response", "start returned an unexpected shape"));
    await app.actions.startRun();
    expect(app.toast.get().current?.message).toBe("invalid_response");
    backend.stop.mockRejectedValue(new BackendError("not_allowed", "busy"));
    await app.actions.stopRun();
    expect(app.toast.get().current?.message).toBe("Not allowed");
  });

  it("names the first failed restore", async () => {
    const { backend, app } = setup();
    backend.restore.mockResolvedValue([
      makeResult("i1", { state: "failed", kept: "original", reason: "restore_conflict" }),
      makeResult("i2", { state: "failed", kept: "original" }),
    ]);
    await app.actions.restoreItems(["i1", "i2"]);
    expect(app.toast.get().current?.message).toBe("Couldn’t restore: The file changed since");
  });

  it("stores an accepted recipe as the recipe setting", async () => {
    const { backend, app } = setup();
    const accepted = { ...recipe(), quality: { mode: "smaller" as const } };
    backend.recipeSet.mockResolvedValue({ recipe: accepted, plans: [] });
    await app.actions.applyRecipe({ quality: { mode: "smaller" } });
    expect(app.settings.get().recipe).toEqual(accepted);
    backend.recipeSet.mockRejectedValue(new BackendError("invalid_recipe", "no"));
    expect(await app.actions.applyRecipe({ quality: { value: 500 } })).toBeUndefined();
    expect(app.settings.get().recipe).toEqual(accepted);
    expect(app.toast.get().current?.message).toBe("Invalid options");
  });

  it("shows the reveal failure text", async () => {
    const { app } = setup();
    await app.actions.revealItem("/p/a.jpg");
    expect(app.toast.get().current?.message).toBe("Couldn’t show in the file manager");
  });
});
