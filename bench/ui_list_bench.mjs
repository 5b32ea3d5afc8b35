// File-list scrolling in Chromium, browser mode: 10,000 made-up files, scrolled top to bottom by
// script over 600 frames, idle and during a fake run. Prints the median and 95th-percentile frame
// intervals as ratios to the same loop on an empty page in the same browser (goal: at most 1.2
// at the 95th percentile), with the number of rendered rows.
//
//   (cd ui && npm run build) && node bench/ui_list_bench.mjs

import { launch, serveDist } from "../ui/e2e/serve.mjs";

const FRAMES = 600;
const ITEMS = 10_000;

function loop(frames) {
  const list = document.querySelector(".qm-list") ?? document.getElementById("scroller");
  return new Promise((resolve) => {
    const gaps = [];
    let last = performance.now();
    let i = 0;
    const step = () => {
      const now = performance.now();
      if (i > 0) gaps.push(now - last);
      last = now;
      if (i === frames) {
        resolve({ gaps, rows: document.querySelectorAll(".qm-row[data-id]").length });
        return;
      }
      list.scrollTop = (i / (frames - 1)) * (list.scrollHeight - list.clientHeight);
      i += 1;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

const server = await serveDist();
const browser = await launch();
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });

  await page.setContent(`<div id="scroller" style="height:700px;overflow:auto"><div style="height:600000px"></div></div>`);
  const empty = await page.evaluate(loop, FRAMES);

  await page.goto(server.url);
  await page.waitForSelector(".qm-empty");
  await page.evaluate((n) => globalThis.__quillmark.simulateDrop(n), ITEMS);
  await page.waitForFunction((n) => document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === String(n + 1), ITEMS, { timeout: 120000 });
  await page.waitForTimeout(1500);
  const idle = await page.evaluate(loop, FRAMES);

  await page.click('[data-control="start"]');
  await page.waitForSelector('[data-control="stop"]');
  await page.waitForTimeout(500);
  const running = await page.evaluate(loop, FRAMES);

  const base50 = quantile(empty.gaps, 0.5);
  const base95 = quantile(empty.gaps, 0.95);
  console.log(`empty page: median ${base50.toFixed(2)} ms, p95 ${base95.toFixed(2)} ms over ${FRAMES} frames`);
  for (const [name, run] of [["idle", idle], ["during a run", running]]) {
    const r50 = quantile(run.gaps, 0.5) / base50;
    const r95 = quantile(run.gaps, 0.95) / base95;
    console.log(
      `${ITEMS} files, ${name}: median ratio ${r50.toFixed(2)}, p95 ratio ${r95.toFixed(2)} (goal ≤ 1.2)` +
        `, ${run.rows} rows rendered`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
