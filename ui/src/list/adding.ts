// Files into the list from the window: drops (desktop paths or browser files) and the file dialog.

import { createStore } from "zustand/vanilla";
import type { Shell } from "../bridge/shell";
import { translate } from "../i18n/translate";
import type { App } from "../stores/app";

/** Whether files are dragged over the window, and whether the onboarding dialog is open. */
export const dropStore = createStore<{ dragging: boolean; onboardingOpen: boolean }>()(() => ({ dragging: false, onboardingOpen: false }));

const setDragging = (dragging: boolean) => {
  if (dropStore.getState().dragging !== dragging) dropStore.setState({ dragging });
};

export function acceptsDrops(app: App): boolean {
  return app.view.get().view === "compress" && !dropStore.getState().onboardingOpen;
}

const addFailed = (app: App) => app.actions.showToast(translate(app.locale.store.getState().locale, "toast.addFailed"));

/** Desktop: the shell's drag events with paths. Returns the stop function. */
export function startDesktopDrops(app: App, shell: Shell): () => void {
  let stop: (() => void) | null = null;
  let stopped = false;
  shell
    .onDragDrop((event) => {
      if (event.type === "leave") setDragging(false);
      else if (event.type === "drop") {
        setDragging(false);
        if (acceptsDrops(app) && event.paths.length > 0) void app.actions.addPaths(event.paths);
      } else setDragging(acceptsDrops(app));
    })
    .then(
      (unlisten) => {
        if (stopped) unlisten();
        else stop = unlisten;
      },
      () => addFailed(app),
    );
  return () => {
    stopped = true;
    stop?.();
    setDragging(false);
  };
}

const carriesFiles = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes("Files");

interface FileEntryLike {
  isFile: boolean;
  isDirectory: boolean;
  fullPath: string;
  file?(ok: (file: File) => void, fail: (error: unknown) => void): void;
  createReader?(): { readEntries(ok: (entries: FileEntryLike[]) => void, fail: (error: unknown) => void): void };
}

function withRelativePath(file: File, relative: string): File {
  Object.defineProperty(file, "webkitRelativePath", { value: relative, configurable: true });
  return file;
}

async function walk(entry: FileEntryLike, out: File[]): Promise<void> {
  if (entry.isFile && entry.file) {
    const file = await new Promise<File>((ok, fail) => entry.file!(ok, fail));
    out.push(withRelativePath(file, entry.fullPath.replace(/^\//, "")));
    return;
  }
  if (entry.isDirectory && entry.createReader) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise<FileEntryLike[]>((ok, fail) => reader.readEntries(ok, fail));
      if (batch.length === 0) break;
      for (const child of batch) await walk(child, out);
    }
  }
}

/** The dropped files, folders walked when every item reads as an entry. */
export async function collectDropped(transfer: DataTransfer): Promise<File[]> {
  const items = Array.from(transfer.items ?? []);
  const entries = items.map((item) => ((item as unknown as { webkitGetAsEntry?: () => FileEntryLike | null }).webkitGetAsEntry?.() ?? null));
  if (items.length > 0 && entries.every((entry) => entry !== null)) {
    const files: File[] = [];
    for (const entry of entries) {
      if (entry!.isFile && entry!.file) files.push(await new Promise<File>((ok, fail) => entry!.file!(ok, fail)));
      else await walk(entry!, files);
    }
    return files;
  }
  return Array.from(transfer.files ?? []);
}

/** Browser: the page's own drag events. Returns the stop function. */
export function startBrowserDrops(app: App): () => void {
  let depth = 0;
  const enter = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth += 1;
    if (acceptsDrops(app)) setDragging(true);
  };
  const over = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = acceptsDrops(app) ? "copy" : "none";
  };
  const leave = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) setDragging(false);
  };
  const drop = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth = 0;
    setDragging(false);
    if (!acceptsDrops(app) || !event.dataTransfer) return;
    collectDropped(event.dataTransfer).then(
      (files) => app.actions.addFiles(files),
      () => addFailed(app),
    );
  };
  window.addEventListener("dragenter", enter);
  window.addEventListener("dragover", over);
  window.addEventListener("dragleave", leave);
  window.addEventListener("drop", drop);
  return () => {
    window.removeEventListener("dragenter", enter);
    window.removeEventListener("dragover", over);
    window.removeEventListener("dragleave", leave);
    window.removeEventListener("drop", drop);
    setDragging(false);
  };
}

/** The file dialog (desktop) or a hidden file input (browser). */
export async function chooseFiles(app: App, folders: boolean): Promise<void> {
  if (app.shell) {
    let paths: string[];
    try {
      paths = await app.shell.openDialog({ directory: folders, multiple: true });
    } catch {
      app.actions.showToast(translate(app.locale.store.getState().locale, "toast.chooseFailed"));
      return;
    }
    await app.actions.addPaths(paths);
    return;
  }
  const input = document.createElement("input");
  input.type = "file";
  input.multiple = true;
  input.style.display = "none";
  input.addEventListener("change", () => {
    const files = Array.from(input.files ?? []);
    input.remove();
    void app.actions.addFiles(files);
  });
  input.addEventListener("cancel", () => input.remove());
  document.body.append(input);
  input.click();
}
