import { describe, expect, it } from "vitest";
import { createFakeShell, Rejection } from "../bridge/fakeShell";
import { DRAG_DROP_EVENT } from "../bridge/shell";
import { createLocaleController } from "../i18n/locale";
import { createSettingsController } from "../settings/store";
import { createApp } from "../stores/app";
import { createFakeBackend, listReply, makeItem, makeQueue, recipe } from "../testing/fakeBackend";
import { chooseFiles, dropStore, startDesktopDrops } from "./adding";

function setup() {
  const backend = createFakeBackend();
  backend.recipeGet.mockResolvedValue(recipe());
  backend.queueState.mockResolvedValue(makeQueue());
  backend.itemsList.mockResolvedValue(listReply([]));
  const shell = createFakeShell();
  const app = createApp({
    backend,
    shell,
    settings: createSettingsController({ shell: null, storage: null }),
    locale: createLocaleController({ root: null, search: "", systemLanguage: () => "en", mirrorLocale: "en" }),
  });
  return { backend, shell, app };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("desktop drops", () => {
  it("shows the frame while dragging and adds the dropped paths", async () => {
    const { backend, shell, app } = setup();
    backend.itemsAdd.mockResolvedValue([makeItem("i1")]);
    backend.itemsList.mockResolvedValue(listReply([makeItem("i1")]));
    const stop = startDesktopDrops(app, shell);
    await flush();
    shell.emit(DRAG_DROP_EVENT, { type: "enter", paths: ["/a.jpg"] });
    expect(dropStore.getState().dragging).toBe(true);
    shell.emit(DRAG_DROP_EVENT, { type: "leave", paths: [] });
    expect(dropStore.getState().dragging).toBe(false);
    shell.emit(DRAG_DROP_EVENT, { type: "over", paths: ["/a.jpg"] });
    shell.emit(DRAG_DROP_EVENT, { type: "drop", paths: ["/a.jpg"] });
    await flush();
    expect(dropStore.getState().dragging).toBe(false);
    expect(backend.itemsAdd).toHaveBeenCalledWith(["/a.jpg"]);
    stop();
  });

  it.each([
    ["the settings view", (app: ReturnType<typeof setup>["app"]) => app.view.openSettings()],
    ["the onboarding dialog", () => dropStore.setState({ onboardingOpen: true })],
  ])("accepts nothing over %s", async (_name, block) => {
    const { backend, shell, app } = setup();
    const stop = startDesktopDrops(app, shell);
    await flush();
    block(app);
    shell.emit(DRAG_DROP_EVENT, { type: "enter", paths: ["/a.jpg"] });
    expect(dropStore.getState().dragging).toBe(false);
    shell.emit(DRAG_DROP_EVENT, { type: "drop", paths: ["/a.jpg"] });
    await flush();
    expect(backend.itemsAdd).not.toHaveBeenCalled();
    dropStore.setState({ onboardingOpen: false });
    stop();
  });
});

describe("the open dialog", () => {
  it("asks for folders, adds the answer, and adds nothing when cancelled", async () => {
    const { backend, shell, app } = setup();
    backend.itemsAdd.mockResolvedValue([]);
    shell.handle("dialog.open", (args) => (args.directory ? ["/photos"] : []));
    await chooseFiles(app, true);
    expect(shell.callsOf("dialog.open")).toEqual([{ directory: true, multiple: true }]);
    expect(backend.itemsAdd).toHaveBeenCalledWith(["/photos"]);
    await chooseFiles(app, false);
    expect(backend.itemsAdd).toHaveBeenCalledTimes(1);
  });

  it("shows a toast when the dialog fails", async () => {
    const { shell, app } = setup();
    shell.handle("dialog.open", () => {
      throw new Rejection("no portal");
    });
    await chooseFiles(app, false);
    expect(app.toast.get().current?.message).toBe("Couldn’t open the file picker");
  });
});
