// The file list in Chromium, browser mode, with 2,000 made-up files (the browser fake lists a
// drop that big 100 rows each 50 ms, as the core lists a long add while it probes); each figure
// with its share of its limit (bench/ui_window_bench.mjs measures the same in the real window):
// - frames while the 2,000 rows land (goal: none over 100 ms);
// - scroll frames top to bottom over 600 frames during a run, as ratios to a plain 2,000-row
//   list in the same browser (goal: at most 1.2 at the median and the 95th percentile);
// - selecting a row and toggling an option during a run, from the input to the next painted
//   frame (goal: p90 within 100 ms).
// Everything is measured side by side in one run of one browser; a loaded machine slows both
// sides of the ratios alike but not the absolute answer times, so the load is printed too.
//
//   (cd ui && npm run build) && node bench/ui_list_bench.mjs

import os from "node:os";
import { launch, serveDist } from "../ui/e2e/serve.mjs";
import { answerTimes, ms, plainRow, quantile, scrollLoop, share } from "./ui_page_probes.mjs";

const ROWS = 2000;
const FRAMES = 600;
const TRIALS = 40;

function plainList(rows) {
  const body = Array.from({ length: rows }, (_, i) => plainRow(i)).join("");
  return `<div id="bench-plain" style="height:700px;overflow:auto">${body}</div>`;
}

// Records frame gaps and long tasks until stop() is called.
function startRecorder() {
  const rec = { gaps: [], longTasks: [], on: true };
  let last = performance.now();
  const step = () => {
    const now = performance.now();
    rec.gaps.push(now - last);
    last = now;
    if (rec.on) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  try {
    rec.observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) rec.longTasks.push(entry.duration);
    });
    rec.observer.observe({ entryTypes: ["longtask"] });
  } catch { /* no long-task timing */ }
  globalThis.__benchRecorder = rec;
}

function stopRecorder() {
  const rec = globalThis.__benchRecorder;
  rec.on = false;
  rec.observer?.disconnect();
  return { gaps: rec.gaps, longTasks: rec.longTasks };
}

const server = await serveDist();
const browser = await launch();
try {
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")} on ${os.cpus().length} processors`);
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });

  await page.setContent(plainList(ROWS));
  await page.waitForTimeout(500);
  const plain = await page.evaluate(scrollLoop, FRAMES);

  await page.goto(server.url);
  await page.waitForSelector(".qm-empty");
  await page.waitForTimeout(500);
  await page.evaluate(startRecorder);
  await page.evaluate((n) => globalThis.__quillmark.simulateDrop(n), ROWS);
  await page.waitForFunction((n) => document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === String(n + 1), ROWS, { timeout: 120000 });
  await page.waitForTimeout(1000);
  const landing = await page.evaluate(stopRecorder);
  const worst = Math.max(...landing.gaps);
  const over = landing.gaps.filter((g) => g > 100).length;
  const longest = landing.longTasks.length ? Math.max(...landing.longTasks) : 0;
  console.log(`${ROWS} rows landing: worst frame ${ms(worst)} (${share(worst, 100)}), ${over} frames over 100 ms, longest task ${ms(longest)} (goal: no frame over 100 ms)`);

  await page.click('[data-control="start"]');
  await page.waitForSelector('[data-control="stop"]');
  await page.waitForTimeout(500);
  const running = await page.evaluate(scrollLoop, FRAMES);
  const p50 = quantile(plain.gaps, 0.5);
  const p95 = quantile(plain.gaps, 0.95);
  console.log(`plain ${ROWS}-row list: median ${ms(p50)}, p95 ${ms(p95)}, ${plain.rows} rows in the page`);
  const r50 = quantile(running.gaps, 0.5) / p50;
  const r95 = quantile(running.gaps, 0.95) / p95;
  console.log(
    `${ROWS} files during a run: median ${ms(quantile(running.gaps, 0.5))} (ratio ${r50.toFixed(2)}, ${share(r50, 1.2)}), ` +
      `p95 ${ms(quantile(running.gaps, 0.95))} (ratio ${r95.toFixed(2)}, ${share(r95, 1.2)}), ` +
      `${running.rows} rows rendered, ${running.rebuilt} elements put in or taken out over ${FRAMES} frames (goal: ratios ≤ 1.2)`,
  );

  await page.evaluate(() => document.querySelector(".qm-list").scrollTop = 0);
  const { times: select } = await page.evaluate(answerTimes, { trials: TRIALS, kind: "select" });
  await page.evaluate(() => {
    if (document.querySelector("#qm-options")?.getAttribute("data-open") !== "true") document.querySelector('[data-control="options"]').click();
  });
  await page.waitForSelector("#qm-options[data-open='true']");
  await page.waitForTimeout(500);
  const { times: options } = await page.evaluate(answerTimes, { trials: TRIALS, kind: "options" });
  const busy = await page.evaluate(() => !!document.querySelector('[data-control="stop"]'));
  for (const [name, times] of [["selecting a row", select], ["toggling an option", options]]) {
    console.log(`${name} during a run: p50 ${ms(quantile(times, 0.5))}, p90 ${ms(quantile(times, 0.9))} (${share(quantile(times, 0.9), 100)}), worst ${ms(Math.max(...times))} over ${times.length} (goal: p90 ≤ 100 ms)`);
  }
  if (!busy) console.log("note: the run ended before the answers were measured");
} finally {
  await browser.close();
  await server.close();
}
