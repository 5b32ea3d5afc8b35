// Stop in the desktop window: a run on the slow test engines is stopped while its jobs run
// (each would take ten minutes: only the stop ends the run, however slow the machine),
// and the page leaves its running state for Start as soon as the core is idle, whatever
// order the stop's reply and the run's last events arrive in. Done three times in one window.
//
//   node stop_e2e.mjs <quillmark> <work folder>
import fs from "node:fs";
import path from "node:path";
import { check, openSession, png, runChecks, startDriver, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg] = process.argv.slice(2);
if (!appPath || !workArg) {
  console.error("usage: node stop_e2e.mjs <quillmark> <work folder>");
  process.exit(2);
}
const work = workFolder(workArg);

const photos = path.join(work, "photos");
fs.mkdirSync(photos, { recursive: true });
const kFiles = 12;  // every row drawn
for (let i = 0; i < kFiles; i++) fs.writeFileSync(path.join(photos, `p${String(i).padStart(2, "0")}.png`), png(32, 32, i + 3));
const answer = path.join(work, "dialog.json");

// The bar's state: which of Start and Stop shows, the states of the rows drawn, and how many
// rows the list holds.
const barState = `
  const rows = Array.from(document.querySelectorAll(".qm-row[data-id]")).map((r) => r.dataset.status);
  return {
    start: !!document.querySelector('[data-control="start"]'),
    stop: !!document.querySelector('[data-control="stop"]'),
    running: rows.filter((s) => s === "running").length,
    queued: rows.filter((s) => s === "queued").length,
    listed: Number(document.querySelector(".qm-list")?.getAttribute("aria-rowcount") ?? 1) - 1,
  };`;

await runChecks(work, async () => {
  const { wd } = await startDriver(work, { QUILLMARK_AUTOMATION_DIALOG: answer, QUILLMARK_FAKE_DELAY_MS: "600000" });
  const session = await openSession(wd, appPath, ["--automation", "--fake-engines"]);
  const { exec } = session;
  await waitFor("the empty page", () => exec(`return !!document.querySelector(".qm-empty");`));

  fs.writeFileSync(answer, JSON.stringify([photos]));
  await waitFor("the add menu's folder entry", () => exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { entry.click(); return true; }
    if (!document.querySelector(".qm-menu")) document.querySelector('[data-control="add"]')?.click();
    return false;`));
  await waitFor("the folder's rows", async () => (await exec(barState)).listed === kFiles);

  for (let round = 1; round <= 3; round++) {
    // Start (again while it is enabled and nothing has started: a click on it while the page
    // was still settling did nothing); once a job runs, Stop, in the script that sees it run.
    await waitFor("a running job, then Stop", () => exec(`
      const s = (() => {${barState}})();
      const stop = document.querySelector('[data-control="stop"]');
      if (stop && s.running > 0) {
        stop.click();
        return true;
      }
      const start = document.querySelector('[data-control="start"]');
      if (start && !start.disabled && s.running + s.queued === 0) start.click();
      return false;`));
    // The core is idle once the running jobs end; the page follows it back to Start.
    const after = await waitFor("Start after Stop", async () => {
      const s = await exec(barState);
      return s.start && !s.stop ? s : null;
    });
    check(after.running === 0 && after.queued === 0, `round ${round}: Stop ends the run and Start returns`, after);
    const status = await exec(`return document.querySelector(".qm-statusbar")?.textContent ?? "";`);
    check(!/left/i.test(status), `round ${round}: no time left is shown once stopped`, status);
  }
  await session.screenshot(path.join(path.resolve(workArg), "stop-after.png"));
  await session.close();});
