// The file list in the application's own window (WebKitGTK under a virtual display, driven by
// WebKitWebDriver as the window tests are), with a folder of 2,000 pictures and the test engines:
// - frames while the folder's rows land (goal: none over 100 ms);
// - scroll frames top to bottom during a run, as ratios to a plain 2,000-row list drawn in the
//   same web view (goal: at most 1.2 at the median and the 95th percentile);
// - selecting a row and toggling an option during a run, from the input to the next painted
//   frame (goal: p90 within 100 ms).
// Each figure is printed with its share of its limit (1.00 = at the limit). The load is printed
// too: a loaded machine slows both sides of a ratio alike but not the absolute times.
//
//   (cd ui && npm run build) && cmake --build build/rel --target quillmark
//   node bench/ui_window_bench.mjs build/rel/app/quillmark /tmp/qm-window-bench
// With --run, the loaded part instead (bench/ui_window_run.mjs: real engines, a run on every
// lane), pinned with the window on four processors:
//   taskset -c 2-5 node bench/ui_window_bench.mjs build/release/app/quillmark /tmp/qm-window-bench --run
// Each long frame of the landing is printed with what filled it: the page's busy time, the
// events and replies it handled, and the style and layout its DOM changes cost. The page's
// longest task is given by the time its thread ran in it (QM_BENCH_TASKS=1 lists the longest
// eight with what they handled), and the web process's processor time by thread for the
// landing and for each scroll.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { openSession, png, runChecks, startDriver, waitFor, workFolder } from "../tests/app_e2e/window_kit.mjs";
import { answerTimes, ms, plainRow, quantile, scrollLoop, share } from "./ui_page_probes.mjs";
import { load, measureLanding, pageCpu, threadCpu, threadsBetween } from "./window_frames.mjs";
import { windowRun } from "./ui_window_run.mjs";

const ROWS = 2000;
const FRAMES = 600;
const TRIALS = 40;

const args = process.argv.slice(2);
const [appPath, workArg] = args.filter((arg) => arg !== "--run");
if (!appPath || !workArg) {
  console.error("usage: [taskset -c 2-5] node bench/ui_window_bench.mjs <quillmark> <work folder> [--run]");
  process.exit(2);
}
if (args.includes("--run")) await windowRun(appPath, workArg);
const work = workFolder(workArg);
const photos = path.join(work, "photos");
fs.mkdirSync(photos, { recursive: true });
for (let i = 0; i < ROWS; i++) fs.writeFileSync(path.join(photos, `p${String(i).padStart(4, "0")}.png`), png(24, 24, i + 3));
const answer = path.join(work, "dialog.json");

// Page-side functions, sent as source text.
// A plain list over the page, as a page without a framework would draw it: every row present.
function showPlain(html) {
  const scroller = document.createElement("div");
  scroller.id = "bench-plain";
  scroller.style.cssText = "position:fixed;inset:0;z-index:10000;overflow:auto;background:#fff";
  scroller.innerHTML = html;
  document.body.append(scroller);
}

await runChecks(work, async () => {
  console.log(`load average ${load()} on ${os.cpus().length} processors`);
  // Jobs of 400 ms on the test engines: a run of 2,000 sends a job-done every 50 ms or so.
  const { wd } = await startDriver(work, { QUILLMARK_AUTOMATION_DIALOG: answer, QUILLMARK_FAKE_DELAY_MS: "400" });
  const session = await openSession(wd, appPath, ["--automation", "--fake-engines"]);
  const { exec, execAsync } = session;
  const call = (fn, arg) => execAsync(`const done = arguments[arguments.length - 1];
    Promise.resolve((${fn.toString()})(arguments[0])).then(done, (e) => done({ error: String(e) }));`, [arg]);
  await waitFor("the empty page", () => exec(`return !!document.querySelector(".qm-empty");`));

  await exec(`(${showPlain.toString()})(arguments[0]);`, [Array.from({ length: ROWS }, (_, i) => plainRow(i)).join("")]);
  let cpu = pageCpu();
  const threadsPlain = threadCpu();
  const plain = await call(scrollLoop, FRAMES);
  const plainCpu = pageCpu() - cpu;
  const plainThreads = threadsBetween(threadsPlain, threadCpu());
  await exec(`document.getElementById("bench-plain").remove();`);

  await measureLanding({ exec, call }, { folder: photos, rows: ROWS, answer, label: `${ROWS} rows landing` });

  // QM_BENCH_LANDING_ONLY=1 stops after the landing.
  if (process.env.QM_BENCH_LANDING_ONLY) {
    await session.close();
    return;
  }
  await waitFor("the Start button", () => exec(`
    const start = document.querySelector('[data-control="start"]');
    if (start) start.click();
    return !!start;`));
  await waitFor("the run", () => exec(`return !!document.querySelector('[data-control="stop"]');`));
  cpu = pageCpu();
  await call(() => new Promise((resolve) => setTimeout(resolve, 5000)));
  const restingCpu = pageCpu() - cpu;
  cpu = pageCpu();
  const threadsScroll = threadCpu();
  const running = await call(scrollLoop, FRAMES);
  const runningCpu = pageCpu() - cpu;
  const scrollThreads = threadsBetween(threadsScroll, threadCpu());
  const p50 = quantile(plain.gaps, 0.5);
  const p95 = quantile(plain.gaps, 0.95);
  const r50 = quantile(running.gaps, 0.5) / p50;
  const r95 = quantile(running.gaps, 0.95) / p95;
  console.log(`plain ${ROWS}-row list: median ${ms(p50)}, p95 ${ms(p95)}, ${plain.rows} rows in the page`);
  console.log(`${ROWS} files during a run: median ${ms(quantile(running.gaps, 0.5))} (ratio ${r50.toFixed(2)}, ${share(r50, 1.2)}), ` +
    `p95 ${ms(quantile(running.gaps, 0.95))} (ratio ${r95.toFixed(2)}, ${share(r95, 1.2)}), ${running.rows} rows rendered, ${running.rebuilt} elements put in or taken out over ${FRAMES} frames (goal: ratios ≤ 1.2)`);
  console.log(`  the page's main thread worked ${ms(plainCpu)} scrolling the plain list, ${ms(runningCpu)} scrolling the files; ${ms(restingCpu)} in 5 s of the run without a scroll`);
  console.log(`  by thread (ms), the plain list: ${plainThreads}`);
  console.log(`  by thread (ms), the files: ${scrollThreads}`);

  await exec(`document.querySelector(".qm-list").scrollTop = 0;`);
  const select = await call(answerTimes, { trials: TRIALS, kind: "select" });
  await exec(`if (document.querySelector("#qm-options")?.getAttribute("data-open") !== "true") document.querySelector('[data-control="options"]').click();`);
  await waitFor("the options", () => exec(`return document.querySelector("#qm-options")?.getAttribute("data-open") === "true";`));
  const options = await call(answerTimes, { trials: TRIALS, kind: "options" });
  const busy = await exec(`return !!document.querySelector('[data-control="stop"]');`);
  for (const [name, answer] of [["selecting a row", select], ["toggling an option", options]]) {
    if (!Array.isArray(answer?.times)) throw new Error(`${name}: ${JSON.stringify(answer)}`);
    const { times, handlers } = answer;
    const p90 = quantile(times, 0.9);
    console.log(`${name} during a run: p50 ${ms(quantile(times, 0.5))}, p90 ${ms(p90)} (${share(p90, 100)}), worst ${ms(Math.max(...times))} over ${times.length} (goal: p90 ≤ 100 ms)`);
    // The part spent in the input's own handlers (the page's synchronous render), the rest in
    // layout, painting and whatever else ran before the next frame.
    console.log(`  of which in the input's handlers: p50 ${ms(quantile(handlers, 0.5))}, p90 ${ms(quantile(handlers, 0.9))}`);
  }
  if (!busy) console.log("note: the run ended before the answers were measured");
  console.log(`load average ${load()} at the end`);
  await session.close();});
