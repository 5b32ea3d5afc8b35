// Real key presses against the native menu's accelerators: while the first-use introduction is
// open, Control+Alt+O (the "Options" item's accelerator) leaves the options panel as it is; once
// the introduction is closed, the same press opens or closes the panel. Also the caption of an EXIF-turned photo
// gives the size as the picture shows.
//
//   node menu_keys_e2e.mjs <quillmark> <work folder> <xdotool>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, failures, openSession, png, startDriver, stopAll, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg, xdotool] = process.argv.slice(2);
if (!appPath || !workArg || !xdotool) {
  console.error("usage: node menu_keys_e2e.mjs <quillmark> <work folder> <xdotool>");
  process.exit(2);
}
const work = workFolder(workArg);
const photos = path.join(work, "photos");
fs.mkdirSync(photos, { recursive: true });
fs.writeFileSync(path.join(photos, "a.png"), png(32, 24, 3));
// A 48 × 32 JPEG stored landscape whose EXIF orientation (6) shows it 32 × 48.
execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=48x32:rate=1",
  "-frames:v", "1", path.join(work, "plain.jpg")]);
const plain = fs.readFileSync(path.join(work, "plain.jpg"));
const tiff = Buffer.from([0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0]);
const exif = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
fs.writeFileSync(path.join(photos, "turned.jpg"), Buffer.concat([
  plain.subarray(0, 2), Buffer.from([0xff, 0xe1, (exif.length + 2) >> 8, (exif.length + 2) & 255]), exif, plain.subarray(2),
]));

let exitCode = 1;
try {
  const { env, wd } = await startDriver(work, {});
  // The introduction has not been seen yet.
  fs.writeFileSync(path.join(env.QUILLMARK_DATA_DIR, "settings.json"), JSON.stringify({ settings: { onboarded: false } }));
  const session = await openSession(wd, appPath, ["--automation", "--fake-engines", photos]);
  // A script the driver could not run yet (the page still loading) counts as "not yet".
  const exec = async (script) => {
    try {
      return await session.exec(script);
    } catch (error) {
      if (/timeout|no such window|javascript error/i.test(String(error))) return undefined;
      throw error;
    }
  };
  const x = (...args) => execFileSync(xdotool, args, { env, encoding: "utf8" }).trim();
  await waitFor("the rows", () => exec(`return document.querySelectorAll(".qm-row[data-id]").length === 2;`));
  await waitFor("the introduction", () => exec(`return !!document.querySelector(".qf-onb");`));
  const id = await waitFor("the window", () => {
    try { return x("search", "--onlyvisible", "--name", "^Quillmark$").split("\n")[0] || null; } catch { return null; }
  });
  x("windowfocus", "--sync", id);
  await waitFor("the page's focus", () => exec(`return document.hasFocus();`));
  const panelOpen = `return document.querySelector(".qm-panel")?.dataset.open === "true";`;
  const openAtFirst = await exec(panelOpen);

  // The menu's enabled states follow the introduction (gathered for 60 ms, then sent): the press
  // comes once the page has been seen to hold its focus inside the dialog.
  await waitFor("the focus inside the introduction", () => exec(`return !!document.activeElement?.closest(".qf-onb");`));
  x("key", "ctrl+alt+o");
  // A marker key pressed after it: once the page has seen the marker, the first press has been
  // handled everywhere it could be.
  // (its release: the dialog keeps key presses from the page, not releases)
  await exec(`window.__marker = false; window.addEventListener("keyup", (e) => { if (e.key === "F8") window.__marker = true; }, { capture: true });`);
  x("key", "F8");
  await waitFor("the marker key", () => exec(`return window.__marker === true;`));
  check(await exec(panelOpen) === openAtFirst, "Control+Alt+O leaves the options panel as it was behind the introduction");
  check(await exec(`return !!document.querySelector(".qf-onb");`), "the introduction stays open");

  // Closed, the same press opens the panel.
  await exec(`const skip = Array.from(document.querySelectorAll(".qf-onb button")).find((b) => b.textContent === "Skip"); skip?.click();`);
  await waitFor("the introduction to close", () => exec(`return !document.querySelector(".qf-onb");`));
  await exec(`document.querySelector(".qm-row[data-id]")?.focus();`);
  x("key", "ctrl+alt+o");
  const toggled = await waitFor("the options panel to turn", async () => (await exec(panelOpen)) === !openAtFirst, 50).catch(() => false);
  check(toggled === true, "Control+Alt+O turns the options panel once the introduction is closed");

  // The turned photo's caption gives its size as shown.
  const caption = await exec(`return Array.from(document.querySelectorAll(".qm-row[data-id]")).find((r) => r.textContent.includes("turned.jpg"))?.querySelector(".qm-row__caption")?.textContent;`);
  check(caption === "JPEG · 32 × 48", "an EXIF-turned photo is captioned with its shown size", caption);
  await session.screenshot(path.join(work, "menu-keys.png"));
  await session.close();
  exitCode = failures() === 0 ? 0 : 1;
} catch (error) {
  console.error(error);
} finally {
  stopAll();
}
process.exit(exitCode);
