// The compare walk of the development flags: every comparable item opened in turn, its pictures
// waited for, a preview or a frame step timed, and the viewer's probe run, all through dev_log.

import { devLog } from "../bridge/commands";
import { actions } from "../controls/registry";
import { comparePage, openComparePage } from "../list/controller";
import { canCompare } from "../list/rows";
import type { App } from "../stores/app";
import { preloadPicture } from "./preload";

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

async function within<T>(ms: number, work: Promise<T>): Promise<T | undefined> {
  return Promise.race([work, sleep(ms).then(() => undefined)]);
}

function bothPicturesShown(): boolean {
  const pictures = Array.from(document.querySelectorAll<HTMLImageElement>(".qm-cmp__stage img.qm-cmp__pic"));
  return pictures.length >= 2 && pictures.every((picture) => picture.complete && picture.naturalWidth > 0);
}

async function waitFor(test: () => boolean, ms: number): Promise<boolean> {
  const end = performance.now() + ms;
  while (performance.now() < end) {
    if (test()) return true;
    await sleep(100);
  }
  return test();
}

export async function runCompareSelfCheck(app: App): Promise<void> {
  const shell = app.shell;
  if (!shell) return;
  const log = (line: string) => devLog(shell, `compare: ${line}`);
  const state = app.list.get();
  for (const item of state.items) {
    if (!canCompare(item, state.plans[item.id], state.results[item.id])) continue;
    openComparePage(item.id);
    const started = performance.now();
    const shown = await waitFor(bothPicturesShown, 20000);
    log(`${item.name}: pictures ${shown ? "shown" : "missing"} after ${Math.round(performance.now() - started)} ms`);
    if (item.kind === "image") {
      const begun = performance.now();
      try {
        const preview = await app.backend.previewEncode(item.id, { quality: { mode: "smaller", value: null, targetBytes: null } });
        const url = await within(20000, app.backend.previewUrl(preview.key).then(preloadPicture));
        log(`${item.name}: preview ${url ? "loaded" : "not loaded"} in ${Math.round(performance.now() - begun)} ms`);
      } catch (error) {
        log(`${item.name}: preview failed: ${String(error)}`);
      }
    } else {
      actions.run("compare.secondNext", "ui");
      actions.run("compare.secondNext", "ui");
      await sleep(1500);
    }
    if (!document.hidden) {
      await sleep(300);
      const probe = (globalThis as { __quillmarkCompare?: { probe(frames?: number): Promise<unknown> } }).__quillmarkCompare;
      const report = probe ? await within(20000, probe.probe(120)) : undefined;
      log(`${item.name}: probe ${report ? JSON.stringify(report) : "gave nothing"}`);
    }
    comparePage.close();
    await sleep(300);
  }
}
