// The window bench's loaded part (`--run`): the application with its real engines, the page and
// the run on the same processors (run the bench under `taskset -c 2-5`), four lanes:
// - adding 2,000 mixed files with no run (goal: no frame over 100 ms);
// - a run of the photo bench's folder, office packages with large pictures and a 4K clip, with
//   every lane busy; during it: adding 1,500 mixed files (goal: no frame over 100 ms), selecting
//   a row and opening the options (goal: p90 ≤ 100 ms), toggling an option, and scrolling the
//   list top to bottom (goal: p95 ≤ 1.5x the same scroll once the run is stopped).
// Each figure is printed with the lanes busy while it was measured and the load.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { openSession, runChecks, startDriver, waitFor, workFolder } from "../tests/app_e2e/window_kit.mjs";
import { answerTimes, ms, quantile, scrollLoop, share } from "./ui_page_probes.mjs";
import { load, measureLanding, pageCpu } from "./window_frames.mjs";
import { mixedFolder, mixedTemplates, runFolder } from "./window_run_files.mjs";

const LANES = 4;
const IDLE_ADD = 2000;
const RUN_ADD = 1500;
const FRAMES = 400;
const TRIALS = 40;

// Page side: the run's queue states as they come, each with its time.
function watchQueue() {
  const shell = window.__QUILLMARK_SHELL__;
  const onEvent = shell.onEvent;
  globalThis.__benchQueue = [];
  shell.onEvent = (name, payload) => {
    if (name === "queue-state") globalThis.__benchQueue.push([performance.now(), payload.running ?? 0, payload.queued ?? 0]);
    onEvent(name, payload);
  };
}

export async function windowRun(appPath, workArg) {
  const work = workFolder(workArg);
  const answer = path.join(work, "dialog.json");
  const files = path.join(work, "files");
  console.log(`making the files... (load average ${load()})`);
  const runCount = runFolder(path.join(files, "run"));
  if (runCount === 0) {
    console.error("no wallpapers under /usr/share/wallpapers (apt-get install plasma-workspace-wallpapers)");
    process.exit(2);
  }
  const templates = mixedTemplates(path.join(files, "templates"));
  mixedFolder(path.join(files, "idle"), IDLE_ADD, templates);
  mixedFolder(path.join(files, "during"), RUN_ADD, templates);
  // Four lanes whatever the processors: the light-lane setting.
  fs.mkdirSync(path.join(work, "data"), { recursive: true });
  fs.writeFileSync(path.join(work, "data", "settings.json"), JSON.stringify({ settings: { onboarded: true, parallel: LANES } }));

  await runChecks(work, async () => {
    const given = os.availableParallelism();
    console.log(`load average ${load()}; ${given} processors given to the bench, the window and the run${given === LANES ? "" : ` (run it under taskset -c 2-5 for the goals' setting)`}`);
    const { wd } = await startDriver(work, { QUILLMARK_AUTOMATION_DIALOG: answer });
    const session = await openSession(wd, appPath, ["--automation"]);
    const { exec, execAsync } = session;
    const call = (fn, arg) => execAsync(`const done = arguments[arguments.length - 1];
      Promise.resolve((${fn.toString()})(arguments[0])).then(done, (e) => done({ error: String(e) }));`, [arg]);
    await waitFor("the empty page", () => exec(`return !!document.querySelector(".qm-empty");`));
    await exec(`(${watchQueue.toString()})();`);
    const now = () => exec(`return performance.now();`);
    // The fewest and most jobs running between two moments of the page's clock, from the queue's
    // states (the one in force at `from` counts).
    const lanes = async (from, to) => {
      const states = await exec(`return globalThis.__benchQueue;`);
      const within = states.filter(([t]) => t > from && t <= to).map(([, running]) => running);
      const before = states.filter(([t]) => t <= from).at(-1);
      if (before) within.push(before[1]);
      return within.length === 0 ? "no run" : `${Math.min(...within)}-${Math.max(...within)} jobs running`;
    };
    const busy = () => exec(`return !!document.querySelector('[data-control="stop"]');`);

    // No run: the mixed folder lands, then the list is cleared.
    const idle = await measureLanding({ exec, call }, { folder: path.join(files, "idle"), rows: IDLE_ADD, answer,
      label: `adding ${IDLE_ADD} mixed files with no run (load ${load()})` });
    // QM_BENCH_LANDING_ONLY=1 stops after it.
    if (process.env.QM_BENCH_LANDING_ONLY) {
      await session.close();
      return;
    }
    await waitFor("the clear button", () => exec(`
      const clear = document.querySelector('.qm-bar [data-control="clear"]');
      if (clear) clear.click();
      return !!clear;`));
    await waitFor("the empty list", () => exec(`return !!document.querySelector(".qm-empty");`));

    // The run: its folder added, started, and every lane busy.
    await measureLanding({ exec, call }, { folder: path.join(files, "run"), rows: runCount, answer, label: `the run's ${runCount} files` });
    await waitFor("the Start button", () => exec(`
      const start = document.querySelector('[data-control="start"]');
      if (start) start.click();
      return !!start;`));
    await waitFor("every lane busy", () => exec(`return (globalThis.__benchQueue.at(-1)?.[1] ?? 0) >= arguments[0];`, [LANES]));
    console.log(`the run started: ${runCount} files on ${LANES} lanes (load ${load()})`);

    let from = await now();
    const during = await measureLanding({ exec, call }, { folder: path.join(files, "during"), rows: runCount + RUN_ADD, answer,
      label: `adding ${RUN_ADD} mixed files during the run (load ${load()})` });
    console.log(`  with ${await lanes(from, await now())}`);

    const answers = async () => {
      const out = {};
      await exec(`document.querySelector(".qm-list").scrollTop = 0;`);
      for (const kind of ["select", "open", "toggle"]) {
        const t = await now();
        if (kind === "toggle")
          await waitFor("the options", () => exec(`return document.querySelector("#qm-options")?.getAttribute("data-open") === "true";`));
        const answer = await call(answerTimes, { trials: TRIALS, kind });
        if (!Array.isArray(answer?.times)) throw new Error(`${kind}: ${JSON.stringify(answer)}`);
        out[kind] = { ...answer, lanes: await lanes(t, await now()) };
      }
      // The panel closed again, as it was.
      await exec(`if (document.querySelector("#qm-options")?.getAttribute("data-open") === "true") document.querySelector('[data-control="options"]').click();`);
      return out;
    };
    const scroll = async () => {
      const t = await now();
      const cpu = pageCpu();
      const gaps = (await call(scrollLoop, FRAMES)).gaps;
      return { gaps, cpu: pageCpu() - cpu, lanes: await lanes(t, await now()) };
    };
    const running = { answers: await answers(), scroll: await scroll(), load: load() };
    const ranThrough = await busy();

    // The run stopped: the same list, the same scroll and answers.
    await waitFor("the Stop button", () => exec(`
      const stop = document.querySelector('[data-control="stop"]');
      if (stop) stop.click();
      return !stop || !!document.querySelector('[data-control="start"]');`));
    await waitFor("the run's end", async () => !(await busy()));
    const stopped = { answers: await answers(), scroll: await scroll(), load: load() };

    const names = { select: "selecting a row", open: "opening the options", toggle: "toggling an option" };
    for (const kind of ["select", "open", "toggle"]) {
      const a = running.answers[kind];
      const b = stopped.answers[kind];
      const p90 = quantile(a.times, 0.9);
      const goal = kind === "toggle" ? "" : ` (${share(p90, 100)}; goal: p90 ≤ 100 ms)`;
      console.log(`${names[kind]} during the run (${a.lanes}): p50 ${ms(quantile(a.times, 0.5))}, p90 ${ms(p90)}${goal}, worst ${ms(Math.max(...a.times))}; ` +
        `in its handlers p90 ${ms(quantile(a.handlers, 0.9))}; with no run: p50 ${ms(quantile(b.times, 0.5))}, p90 ${ms(quantile(b.times, 0.9))}`);
    }
    const p95 = quantile(running.scroll.gaps, 0.95);
    const base95 = quantile(stopped.scroll.gaps, 0.95);
    const over = (gaps) => gaps.filter((g) => g > 100).length;
    console.log(`scrolling ${runCount + RUN_ADD} rows during the run (${running.scroll.lanes}): median ${ms(quantile(running.scroll.gaps, 0.5))}, p95 ${ms(p95)}, ` +
      `${over(running.scroll.gaps)}/${running.scroll.gaps.length} frames over 100 ms; with no run: median ${ms(quantile(stopped.scroll.gaps, 0.5))}, p95 ${ms(base95)}, ` +
      `${over(stopped.scroll.gaps)} over 100 ms; p95 ratio ${(p95 / base95).toFixed(2)} (${share(p95 / base95, 1.5)}; goal ≤ 1.5)`);
    console.log(`  the page's main thread worked ${ms(running.scroll.cpu)} in the scroll during the run, ${ms(stopped.scroll.cpu)} with no run`);
    console.log(`goals: adding ${IDLE_ADD} with no run, worst frame ${ms(idle.worst)} (${share(idle.worst, 100)}); ` +
      `adding ${RUN_ADD} during the run, worst frame ${ms(during.worst)} (${share(during.worst, 100)})`);
    if (!ranThrough) console.log("note: the run ended before the scroll during it was over");
    console.log(`load average during the run ${running.load}, after it ${stopped.load}`);
    await session.close();
  });
}
