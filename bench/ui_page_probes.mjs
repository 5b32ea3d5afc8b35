// What the list benches share: the page-side scroll and answer probes (sent to the page as source
// text, so each is self-contained), the plain list's row, and the figures' formatting.

// Frame gaps while the list (the plain one, "bench-plain", when it is shown) scrolls top to
// bottom over `frames` frames, how many rows it held at the end, and how many elements were put
// into or taken out of it meanwhile (rows built, taken apart or moved rather than refilled).
export function scrollLoop(frames) {
  const list = document.getElementById("bench-plain") ?? document.querySelector(".qm-list");
  let rebuilt = 0;
  const watch = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of [...record.addedNodes, ...record.removedNodes]) if (node.nodeType === 1) rebuilt += 1;
    }
  });
  watch.observe(list, { subtree: true, childList: true });
  return new Promise((resolve) => {
    const gaps = [];
    let last = performance.now();
    let i = 0;
    const step = () => {
      const now = performance.now();
      if (i > 0) gaps.push(now - last);
      last = now;
      if (i === frames) {
        watch.disconnect();
        resolve({ gaps, rows: list.querySelectorAll(".qm-row[data-id], .plain-row").length, rebuilt });
        return;
      }
      list.scrollTop = (i / (frames - 1)) * (list.scrollHeight - list.clientHeight);
      i += 1;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

// One row of a plain list, as a page without a framework would draw it.
export const plainRow = (i) =>
  `<div class="plain-row" style="height:60px;display:flex;gap:12px;align-items:center;border-bottom:1px solid #eee">` +
  `<div style="width:40px;height:40px;background:#ddd"></div><div><div>photo-${i}.jpg</div>` +
  `<div style="color:#888">4032 × 3024 · JPEG</div></div><div style="margin-left:auto">4.2 MB</div></div>`;

// Time from an input to the frame painted after the page shows its answer, and the share of it
// spent in the input's own handlers. `kind`: "select" a row, "open" the options panel, or
// toggle the quality mode in the open panel.
export async function answerTimes({ trials, kind }) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const times = [];
  const handlers = [];
  // The time from t0 to the first frame painted after `shown` holds.
  const answered = async (t0, shown) => {
    for (;;) {
      await frame();
      if (shown()) return performance.now() - t0;
      if (performance.now() - t0 > 10000) throw new Error(`no answer to ${kind}`);
    }
  };
  for (let n = 0; n < trials; n++) {
    await wait(40 + ((n * 37) % 60));  // between the run's events, not in step with them
    let shown;
    const t0 = performance.now();
    if (kind === "select") {
      const rows = Array.from(document.querySelectorAll(".qm-row[data-id]:not([data-selected])"));
      const row = rows[(n * 7) % rows.length];
      row.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, isPrimary: true }));
      handlers.push(performance.now() - t0);
      shown = () => row.hasAttribute("data-selected");
    } else if (kind === "open") {
      // Opening the options panel, closed first when open.
      const open = () => document.querySelector("#qm-options")?.getAttribute("data-open") === "true";
      const button = document.querySelector('[data-control="options"]');
      if (open()) {
        button.click();
        while (open()) await frame();
        await wait(60);
      }
      const t1 = performance.now();
      button.click();
      handlers.push(performance.now() - t1);
      times.push(await answered(t1, open));
      continue;
    } else {
      const radios = Array.from(document.querySelectorAll('#qm-options [data-name="quality.mode"] [role="radio"]'));
      const radio = radios.find((r) => r.getAttribute("aria-checked") !== "true" && r.getAttribute("aria-disabled") !== "true");
      radio.click();
      handlers.push(performance.now() - t0);
      shown = () => radio.getAttribute("aria-checked") === "true";
    }
    times.push(await answered(t0, shown));
  }
  return { times, handlers };
}

export const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
export const ms = (v) => `${v.toFixed(1)} ms`;
export const share = (value, limit) => `${(value / limit).toFixed(2)} of the limit`;
