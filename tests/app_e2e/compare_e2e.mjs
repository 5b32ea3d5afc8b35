// The compare page in the desktop window with the real engines: after a run, Space opens the
// page for a photo and both of its qm pictures decode; for a clip, the frame pair comes through
// ffmpeg; Escape closes the page. Screenshots of both.
//
//   node compare_e2e.mjs <quillmark> <work folder>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, failures, openSession, startDriver, stopAll, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg] = process.argv.slice(2);
if (!appPath || !workArg) {
  console.error("usage: node compare_e2e.mjs <quillmark> <work folder>");
  process.exit(2);
}
const work = workFolder(workArg);
const media = path.join(work, "media");
fs.mkdirSync(media, { recursive: true });
execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480,noise=alls=30:allf=t+u", "-frames:v", "1", "-q:v", "2",
  path.join(media, "photo.jpg")]);
// Made with its index first, so the output's frames can be found.
execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2",
  "-c:v", "libx264", "-crf", "10", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path.join(media, "clip.mp4")]);
const answer = path.join(work, "dialog.json");
fs.writeFileSync(answer, JSON.stringify([media]));

const decoded = `return (() => {
  const shown = Array.from(document.querySelectorAll(".qm-cmp__stage img.qm-cmp__pic"));
  return shown.length === 2 && shown.every((p) => p.complete && p.naturalWidth > 0);
})();`;
const rowOf = (name) => `Array.from(document.querySelectorAll(".qm-row[data-id]")).find((r) => r.querySelector(".qm-row__name").textContent === "${name}")`;

let exitCode = 1;
try {
  const { wd } = await startDriver(work, { QUILLMARK_AUTOMATION_DIALOG: answer });
  const session = await openSession(wd, appPath, ["--automation"]);
  const { exec } = session;
  await waitFor("the empty page", () => exec(`return !!document.querySelector(".qm-empty");`));
  // The add menu's "Folder…" runs "files.addFolder"; the menu is opened again if something closed it.
  await waitFor("the add menu's folder entry", () => exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { entry.click(); return true; }
    if (!document.querySelector(".qm-menu")) document.querySelector('[data-control="add"]')?.click();
    return false;`));
  await waitFor("two rows", () => exec(`return document.querySelectorAll(".qm-row[data-id]").length === 2;`));
  await waitFor("the start button", () => exec(`const b = document.querySelector('[data-control="start"]'); return !!b && !b.disabled;`));
  await exec(`document.querySelector('[data-control="start"]').click();`);
  const states = await waitFor("the run to end", async () => {
    const s = await exec(`return Array.from(document.querySelectorAll(".qm-row[data-id]")).map((r) => r.dataset.status);`);
    return s.length === 2 && s.every((x) => x !== "queued" && x !== "running" && x !== "idle") ? s : null;
  }, 1200);
  check(states.every((s) => s === "done"), "both files are compressed", states);

  for (const [name, kind] of [["photo.jpg", "image"], ["clip.mp4", "video"]]) {
    await exec(`document.activeElement?.blur(); ${rowOf(name)}.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, isPrimary: true }));`);
    await waitFor(`${name} selected`, () => exec(`return ${rowOf(name)}.hasAttribute("data-selected");`), 50);
    await exec(`(document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: " ", code: "Space", bubbles: true }));`);
    const opened = await waitFor(`the compare page for ${name}`, () => exec(`return document.querySelector(".qm-cmp")?.dataset.kind ?? null;`), 100).catch(() => null);
    check(opened === kind, `Space opens the compare page for ${name}`,
      opened ?? await exec(`const r = ${rowOf(name)}; return [r.dataset.status, r.querySelector(".qm-row__label")?.textContent, r.querySelector(".qm-row__caption")?.textContent, document.activeElement?.className];`));
    const both = await waitFor(`both pictures of ${name}`, () => exec(decoded), 300).catch(() => false);
    check(both === true, `both qm pictures of ${name} decode`);
    await session.screenshot(path.join(path.resolve(workArg), `compare-${kind}.png`));
    await exec(`window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape", bubbles: true }));`);
    const closed = await waitFor("the page to close", () => exec(`return !document.querySelector(".qm-cmp");`), 50).catch(() => false);
    check(closed === true, `Escape closes the compare page for ${name}`);
  }
  await session.close();
  exitCode = failures() === 0 ? 0 : 1;
} catch (error) {
  console.error(error);
  exitCode = 1;
} finally {
  stopAll();
}
if (exitCode === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(exitCode);
