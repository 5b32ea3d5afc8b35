// Compare viewer smoothness in Chromium, browser mode: a 24-megapixel picture on the compare
// page, the viewer's own probe (120 divider frames, 120 pan frames at 100 %), against an empty
// animation-frame loop of the same length in the same page. Prints the 95th-percentile and the
// largest frame gaps as ratios (goal: at most 1.2 at the 95th percentile).
//
//   (cd ui && npm run build) && node bench/ui_compare_bench.mjs

import { launch, serveDist } from "../ui/e2e/serve.mjs";

const FRAMES = 120;

function emptyLoop(frames) {
  return new Promise((resolve) => {
    const gaps = [];
    let last = null;
    let i = 0;
    const step = (time) => {
      if (last !== null) gaps.push(time - last);
      last = time;
      i += 1;
      if (i === frames) resolve(gaps);
      else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
};

const server = await serveDist();
const browser = await launch();
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${server.url}?fixture=demo`);
  await page.waitForSelector(".qm-row[data-id]");
  // Every picture of the page becomes one 6000×4000 test picture.
  await page.evaluate(async () => {
    const canvas = new OffscreenCanvas(6000, 4000);
    const g = canvas.getContext("2d");
    const gradient = g.createLinearGradient(0, 0, 6000, 4000);
    gradient.addColorStop(0, "#203040");
    gradient.addColorStop(1, "#e0d0b0");
    g.fillStyle = gradient;
    g.fillRect(0, 0, 6000, 4000);
    g.fillStyle = "#fff";
    for (let i = 0; i < 4000; i += 1) g.fillRect((i * 7919) % 6000, (i * 104729) % 4000, 3, 3);
    const url = URL.createObjectURL(await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 }));
    const backend = globalThis.__quillmark.backend;
    backend.pictureUrl = async () => url;
    backend.previewUrl = async () => url;
  });
  await page.locator(".qm-row[data-id]", { hasText: "portrait.jpg" }).click();
  await page.keyboard.press("Space");
  await page.waitForFunction(() => {
    const shown = [...document.querySelectorAll(".qm-cmp__stage img.qm-cmp__pic")];
    return shown.length === 2 && shown.every((p) => p.complete && p.naturalWidth === 6000);
  }, null, { timeout: 60000 });
  await page.waitForTimeout(1000);
  const empty = await page.evaluate(emptyLoop, FRAMES * 2);
  const report = await page.evaluate((n) => globalThis.__quillmarkCompare.probe(n), FRAMES);
  const base95 = percentile(empty, 95);
  const baseMax = Math.max(...empty);
  const line = (name, run) =>
    `${name.padEnd(8)} p95 ${run.p95GapMs.toFixed(2)} ms (${(run.p95GapMs / base95).toFixed(2)}x)  ` +
    `max ${run.maxGapMs.toFixed(2)} ms (${(run.maxGapMs / baseMax).toFixed(2)}x)  step median ${run.medianStepMs} ms`;
  console.log(`picture ${report.picture.width}x${report.picture.height}, empty loop p95 ${base95.toFixed(2)} ms, max ${baseMax.toFixed(2)} ms`);
  console.log(line("divider", report.divider));
  console.log(line(`pan@${report.pan.zoomPercent}%`, report.pan));
  console.log(`goal: divider and pan p95 ratio <= 1.2`);
} finally {
  await browser.close();
  await server.close();
}
