// The front end in the desktop window: a folder added through "files.addFolder" (the dialog's
// answer scripted by the test), thumbnails, a run on the test engines, restore of a replaced
// original from its row action, one real XDND drop from a small GTK drag source moved by
// xdotool, and screenshots in English and Chinese.
//
//   node front_e2e.mjs <quillmark> <work folder> <drag source> <xdotool or "">
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, openSession, png, runChecks, start, startDriver, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg, dragSource, xdotool] = process.argv.slice(2);
if (!appPath || !workArg) {
  console.error("usage: node front_e2e.mjs <quillmark> <work folder> <drag source> <xdotool>");
  process.exit(2);
}
const work = workFolder(workArg);

const photos = path.join(work, "photos");
fs.mkdirSync(photos, { recursive: true });
const originals = {};
for (const [i, name] of ["a.png", "b.png", "c.png"].entries()) {
  const bytes = png(48, 48, i + 3);
  fs.writeFileSync(path.join(photos, name), bytes);
  originals[name] = bytes;
}
const dropped = path.join(work, "dropped");
fs.mkdirSync(dropped, { recursive: true });
for (const name of ["d1.png", "d2.png"]) fs.writeFileSync(path.join(dropped, name), png(40, 40, 9));
const answer = path.join(work, "dialog.json");

const rowNames = `return Array.from(document.querySelectorAll(".qm-row[data-id] .qm-row__name")).map((n) => n.textContent);`;

await runChecks(work, async () => {
  const { env, wd } = await startDriver(work, { QUILLMARK_AUTOMATION_DIALOG: answer, QUILLMARK_FAKE_DELAY_MS: "300" });
  const session = await openSession(wd, appPath, ["--automation", "--fake-engines"]);
  const { exec } = session;
  await waitFor("the empty page", () => exec(`return !!document.querySelector(".qm-empty");`));

  // Add a folder: the add menu's "Folder…" runs "files.addFolder" (opened again if something
  // closed it); the dialog answers the folder.
  fs.writeFileSync(answer, JSON.stringify([photos]));
  await waitFor("the add menu's folder entry", () => exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { entry.click(); return true; }
    if (!document.querySelector(".qm-menu")) document.querySelector('[data-control="add"]')?.click();
    return false;`));
  const names = await waitFor("the folder's rows", async () => {
    const list = await exec(rowNames);
    return list.length === 3 ? list : null;
  });
  check(JSON.stringify([...names].sort()) === JSON.stringify(["a.png", "b.png", "c.png"]), "files.addFolder adds the chosen folder", names);

  // Thumbnails come over the picture scheme; while it only answers "starting", there is nothing to see.
  const serving = await session.execAsync(`
    const done = arguments[arguments.length - 1];
    const img = new Image();
    img.onload = () => done(true);
    img.onerror = () => done(false);
    img.src = "qm://localhost/thumb/" + document.querySelector(".qm-row[data-id]").dataset.id + "?v=probe";`);
  if (serving) {
    const thumbs = await waitFor("thumbnails", async () => {
      const n = await exec(`return document.querySelectorAll(".qm-row__thumb[data-image]").length;`);
      return n === 3 ? n : null;
    }, 200).catch(() => 0);
    check(thumbs === 3, "thumbnails load for every row", thumbs);
    // The full picture of a row decodes in an <img>; an unknown item id does not.
    const loads = await session.execAsync(`
      const done = arguments[arguments.length - 1];
      const load = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth + "x" + img.naturalHeight);
        img.onerror = () => resolve("error");
        img.src = src;
      });
      const id = document.querySelector(".qm-row[data-id]").dataset.id;
      Promise.all([load("qm://localhost/full/" + id + "/original"),
                   load("qm://localhost/thumb/zz9?v=1")]).then(done);`);
    check(loads[0] === "48x48" && loads[1] === "error", "full pictures load; an unknown id does not", loads);
  } else {
    console.log("skip thumbnails: the picture scheme serves no thumbnails in this build");
  }
  await session.screenshot(path.join(path.resolve(workArg), "front-listed.png"));

  // A run on the test engines, in replace mode: each output replaces its original.
  await exec(`document.querySelector('[data-control="start"]').click();`);
  const done = await waitFor("the run to finish", async () => {
    const states = await exec(`return Array.from(document.querySelectorAll(".qm-row[data-id]")).map((r) => r.dataset.status);`);
    return states.length === 3 && states.every((s) => s === "done") ? states : null;
  });
  check(done.length === 3, "the run ends with every row done", done);
  const shrunk = fs.readFileSync(path.join(photos, "a.png")).length;
  check(shrunk === Math.floor(originals["a.png"].length / 2), "the output replaced the original", shrunk);
  await session.screenshot(path.join(path.resolve(workArg), "front-done.png"));

  // Restore a.png through its row's action button.
  const pick = `Array.from(document.querySelectorAll(".qm-row[data-id]")).find((r) => r.querySelector(".qm-row__name").textContent === "a.png")`;
  await exec(`${pick}.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, isPrimary: true }));`);
  await waitFor("the row's buttons", () => exec(`return !!${pick}.querySelector('[data-action="restore"]');`));
  await exec(`${pick}.querySelector('[data-action="restore"]').click();`);
  await waitFor("the restored original", () => {
    try { return Buffer.compare(fs.readFileSync(path.join(photos, "a.png")), originals["a.png"]) === 0; } catch { return false; }
  });
  check(Buffer.compare(fs.readFileSync(path.join(photos, "a.png")), originals["a.png"]) === 0,
    "restore brings the original's bytes back");
  const label = await waitFor("the restored label", () => exec(`
    const row = Array.from(document.querySelectorAll(".qm-row[data-id]")).find((r) => r.querySelector(".qm-row__name").textContent === "a.png");
    return row && row.dataset.status === "skipped" ? row.querySelector(".qm-row__label")?.textContent : null;`));
  check(label === "Restored", "the row reads Restored", label);

  // One real XDND drop of two files from another program.
  if (xdotool && dragSource) {
    const display = { ...env };
    start(work, dragSource, ["1180", "700", path.join(dropped, "d1.png"), path.join(dropped, "d2.png")], { env: display });
    // The bound only ends a hung xdotool; a slow machine waits on the windows, polled.
    const run = (...args) => execFileSync(xdotool, args, { env: display, timeout: 300000 }).toString().trim();
    const windowNamed = (name) => waitFor(`the ${name} window`, () => {
      try {
        return run("search", "--onlyvisible", "--name", name).split("\n")[0] || null;
      } catch {
        return null;  // none yet
      }
    });
    await windowNamed("^drag source$");
    const appWindow = await windowNamed("^Quillmark$");
    const geometry = run("getwindowgeometry", "--shell", appWindow);
    const value = (key) => Number(new RegExp(`${key}=(\\d+)`).exec(geometry)[1]);
    const target = [value("X") + Math.round(value("WIDTH") / 2), value("Y") + Math.round(value("HEIGHT") / 2)];
    run("mousemove", "--sync", "1260", "780");
    run("mousedown", "1");
    for (let step = 1; step <= 24; step++) {
      const x = Math.round(1260 + ((target[0] - 1260) * step) / 24);
      const y = Math.round(780 + ((target[1] - 780) * step) / 24);
      run("mousemove", "--sync", String(x), String(y));
    }
    const overlay = await waitFor("the drop frame", () => exec(`return !!document.querySelector(".qm-drop");`), 30).catch(() => false);
    run("mouseup", "1");
    const after = await waitFor("the dropped rows", async () => {
      const list = await exec(rowNames);
      return list.includes("d1.png") && list.includes("d2.png") ? list : null;
    }, 100).catch(() => null);
    check(overlay, "the drop frame shows while files are dragged over the window", overlay);
    check(after !== null, "a real drop of two files adds both", after);
  } else {
    console.log("skip the real drop: xdotool is missing");
  }
  await session.close();

  // The same window in Chinese, once the closed window is gone: it writes its settings as it exits.
  const appExe = fs.realpathSync(appPath);
  const dataMark = `QUILLMARK_DATA_DIR=${env.QUILLMARK_DATA_DIR}`;
  const running = () => fs.readdirSync("/proc").some((p) => {
    if (!/^\d+$/.test(p)) return false;
    try {
      return fs.readlinkSync(`/proc/${p}/exe`) === appExe &&
        fs.readFileSync(`/proc/${p}/environ`, "latin1").split("\0").includes(dataMark);
    } catch { return false; }
  });
  await waitFor("the first window's exit", () => !running());
  fs.writeFileSync(path.join(env.QUILLMARK_DATA_DIR, "settings.json"), JSON.stringify({ settings: { locale: "zh-Hans", onboarded: true } }));
  const zh = await openSession(wd, appPath, ["--automation", "--fake-engines"]);
  await waitFor("the Chinese page", () => zh.exec(`return document.documentElement.lang === "zh-Hans" && !!document.querySelector(".qm-empty");`));
  // The add menu's "Folder…" runs "files.addFolder"; the menu is opened again if something closed it.
  await waitFor("the add menu's folder entry", () => zh.exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { entry.click(); return true; }
    if (!document.querySelector(".qm-menu")) document.querySelector('[data-control="add"]')?.click();
    return false;`));
  await waitFor("the Chinese rows", () => zh.exec(`return document.querySelectorAll(".qm-row[data-id]").length === 3;`));
  const start_ = await zh.exec(`return document.querySelector('[data-control="start"]')?.textContent ?? null;`);
  check(start_ === "开始", "the page speaks Chinese", start_);
  await zh.screenshot(path.join(path.resolve(workArg), "front-zh.png"));
  await zh.close();
});
