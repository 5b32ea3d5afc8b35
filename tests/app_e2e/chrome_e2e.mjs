// The window's menu bar and close requests: the menu bar adds its height to the window, not
// takes it from the page; Control+Comma opens the settings once; a close request during a run asks, Cancel keeps the run, Quit ends with 0
// after the exit sequence; an idle close ends at once; after the web process is killed a close
// still ends the application.
//
//   node chrome_e2e.mjs <quillmark> <work folder> <close_request> <xdotool>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, failures, openSession, png, startDriver, stopAll, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg, closeRequest, xdotool] = process.argv.slice(2);
if (!appPath || !workArg || !closeRequest || !xdotool) {
  console.error("usage: node chrome_e2e.mjs <quillmark> <work folder> <close_request> <xdotool>");
  process.exit(2);
}
const work = workFolder(workArg);
const photos = path.join(work, "photos");
fs.mkdirSync(photos, { recursive: true });
for (const [i, name] of ["a.png", "b.png"].entries()) fs.writeFileSync(path.join(photos, name), png(32, 32, i + 3));
const answer = path.join(work, "dialog.json");
fs.writeFileSync(answer, JSON.stringify([photos]));

let exitCode = 1;
try {
  const { env, wd } = await startDriver(work, { QUILLMARK_AUTOMATION_DIALOG: answer, QUILLMARK_FAKE_DELAY_MS: "20000" });
  const wrapper = path.join(work, "quillmark-wrapper.sh");
  fs.writeFileSync(wrapper, `#!/bin/sh\nstatus="$1"; shift\n"${path.resolve(appPath)}" "$@"\necho $? > "$status"\n`, { mode: 0o755 });
  const statusFile = (n) => path.join(work, `status-${n}`);
  const exitStatus = (n) => waitFor(`exit status ${n}`, () => {
    try { return fs.readFileSync(statusFile(n), "utf8").trim() || null; } catch { return null; }
  });
  const x = (...args) => execFileSync(xdotool, args, { env, encoding: "utf8" }).trim();
  const windowId = () => waitFor("the window", () => {
    try { return x("search", "--onlyvisible", "--name", "^Quillmark$").split("\n")[0] || null; } catch { return null; }
  });
  const requestClose = async () => execFileSync(closeRequest, [await windowId()], { env });

  // A run in progress.
  const first = await openSession(wd, wrapper, [statusFile(1), "--automation", "--fake-engines"]);
  await waitFor("the page", () => first.exec(`return !!document.querySelector(".qm-empty");`));

  // The menu bar above the page does not take its height from it: the page is 1120 × 720 at
  // first, and 800 × 520 at the smallest.
  const id = await windowId();
  const pageSize = () => first.exec(`return [window.innerWidth, window.innerHeight];`);
  await waitFor("the menu bar", () => first.exec(`return !!document.querySelector(".qm-app");`));
  const atStart = await waitFor("the page at 1120 × 720", async () => {
    const size = await pageSize();
    return size[0] === 1120 && size[1] === 720 ? size : null;
  }, 50).catch(async () => pageSize());
  check(atStart[0] === 1120 && atStart[1] === 720, "the page opens at 1120 × 720 under the menu bar", atStart);
  x("windowsize", id, "300", "200");
  const smallest = await waitFor("the page at its smallest", async () => {
    const size = await pageSize();
    return size[0] === 800 && size[1] === 520 ? size : null;
  }, 50).catch(async () => pageSize());
  check(smallest[0] === 800 && smallest[1] === 520, "the page is never under 800 × 520", smallest);
  x("windowsize", id, "1120", "800");
  const kept = await waitFor("the page after a resize", async () => {
    const size = await pageSize();
    return size[1] > 520 ? size : null;
  }, 50);

  // Control+Comma runs the menu accelerator; the settings toggle runs once.
  x("windowfocus", "--sync", id);
  x("mousemove", "--window", id, "600", "400", "click", "1");
  await waitFor("the page's focus", () => first.exec(`return document.hasFocus();`));
  // Records the menu event the accelerator sends and every view the page shows after it (a key
  // the page also sees acts at once, before the event).
  await first.exec(`
    const shell = window.__QUILLMARK_SHELL__;
    const prev = shell.onEvent;
    const seen = window.__keySeen = { menu: false, views: [] };
    shell.onEvent = (name, payload) => { if (prev) prev(name, payload); if (name === "menu") seen.menu = true; };
    new MutationObserver(() => seen.views.push(document.querySelector(".qm-app")?.dataset.view))
      .observe(document.querySelector(".qm-app"), { attributes: true, attributeFilter: ["data-view"] });`);
  x("key", "ctrl+comma");
  // The event has been handled once it is recorded; two frames later the page has drawn it.
  const views = await waitFor("the menu event", () => first.execAsync(`
    const done = arguments[arguments.length - 1];
    const seen = window.__keySeen;
    if (!seen.menu) return done(null);
    requestAnimationFrame(() => requestAnimationFrame(() => done(seen.views)));`), 50).catch(() => null);
  check(views !== null, "Control+Comma reaches the menu accelerator");
  check(JSON.stringify(views) === JSON.stringify(["settings"]), "Control+Comma opens the settings once", views);
  await first.exec(`if (document.querySelector(".qm-app")?.dataset.view === "settings") document.querySelector(".qm-corner button").click();`);

  // The add menu's "Folder…" runs "files.addFolder"; the menu is opened again if something closed it.
  await waitFor("the add menu's folder entry", () => first.exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { entry.click(); return true; }
    if (!document.querySelector(".qm-menu")) document.querySelector('[data-control="add"]')?.click();
    return false;`));
  await waitFor("two rows", () => first.exec(`return document.querySelectorAll(".qm-row[data-id]").length === 2;`));
  await waitFor("the start button", () => first.exec(`const b = document.querySelector('[data-control="start"]'); return !!b && !b.disabled && b.getAttribute("aria-disabled") !== "true";`));
  await first.exec(`document.querySelector('[data-control="start"]').click();`);
  await waitFor("the run", () => first.exec(`return !!document.querySelector('[data-control="stop"]');`));

  await requestClose();
  await waitFor("the quit question", () => first.exec(`return !!document.querySelector(".qf-dialog[role=alertdialog]");`));
  await first.screenshot(path.join(work, "close-question.png"));
  await first.exec(`Array.from(document.querySelectorAll(".qf-dialog button")).find((b) => b.textContent === "Cancel").click();`);
  // The question is gone, its closing animation included, before the next one is asked.
  await waitFor("the quit question to close", () => first.exec(`return !document.querySelector(".qf-dialog[role=alertdialog]");`));
  check(!fs.existsSync(statusFile(1)), "Cancel keeps the application open");
  check(await first.exec(`return !!document.querySelector('[data-control="stop"]');`), "Cancel keeps the run going");

  await requestClose();
  await waitFor("the quit question again", () => first.exec(`return !!document.querySelector(".qf-dialog[role=alertdialog]");`));
  await first.exec(`Array.from(document.querySelectorAll(".qf-dialog button")).find((b) => b.textContent === "Quit").click();`);
  check(await exitStatus(1) === "0", "Quit ends with status 0");
  await first.close();

  // Idle: a close ends at once.
  const idle = await openSession(wd, wrapper, [statusFile(2), "--automation", "--fake-engines"]);
  await waitFor("the page", () => idle.exec(`return !!document.querySelector(".qm-empty");`));
  // The kept size is the page's, so the window does not grow by the bar at every start.
  const again = await waitFor("the kept page size", async () => {
    const size = await idle.exec(`return [window.innerWidth, window.innerHeight];`);
    return size[0] === kept[0] && size[1] === kept[1] ? size : null;
  }, 50).catch(() => idle.exec(`return [window.innerWidth, window.innerHeight];`));
  check(again[0] === kept[0] && again[1] === kept[1], "the next start shows the page at its kept size", { kept, again });
  await requestClose();
  check(await exitStatus(2) === "0", "an idle close ends with status 0");
  await idle.close();

  // A dead page cannot keep the window open.
  const dead = await openSession(wd, wrapper, [statusFile(3), "--automation", "--fake-engines"]);
  await waitFor("the page", () => dead.exec(`return !!document.querySelector(".qm-empty");`));
  // The close guard is on (as the page sets it), so the shell would ask a living page first.
  const guarded = await dead.execAsync(`
    const done = arguments[arguments.length - 1];
    window.__QUILLMARK_SHELL__.post(JSON.stringify({ cmd: "window.close_guard", args: { on: true } }))
      .then((reply) => done("ok" in JSON.parse(reply) || reply), (e) => done(String(e)));`);
  check(guarded === true, "the close guard is on", guarded);
  // Only this application's web process: the children of the window's process.
  const appPid = Number(x("getwindowpid", await windowId()));
  let killed = 0;
  const killedPids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === appPid && comm.startsWith("WebKitWebProces")) {
        process.kill(Number(entry), "SIGKILL");
        killedPids.push(Number(entry));
        killed += 1;
      }
    } catch { /* gone */ }
  }
  check(killed > 0, "the web process was found and killed", killed);
  // The application has reaped its web process, so it knows the page is gone.
  await waitFor("the web process to be reaped", () => killedPids.every((pid) => !fs.existsSync(`/proc/${pid}`)));
  await requestClose();
  check(await exitStatus(3) === "0", "a close after the web process died ends with status 0");
  await dead.close();

  exitCode = failures() === 0 ? 0 : 1;
} catch (error) {
  console.error(error);
  exitCode = 1;
} finally {
  stopAll();
}
if (exitCode === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(exitCode);
