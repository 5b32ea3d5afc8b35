// The window benches' frame probes: a recorder of the page's frames and of what it handled in
// each (sent to the page as source text), the processor time of the processes the bench started,
// and the landing of a folder's rows with each long frame explained.
import fs from "node:fs";
import os from "node:os";
import { waitFor } from "../tests/app_e2e/window_kit.mjs";
import { ms, quantile, share } from "./ui_page_probes.mjs";

// Frame gaps, and what the page handled meanwhile: the shell's events (with the rows they
// bring) and the replies to its commands, each with its time. With each frame, the time from its
// start to the page's next task: what drawing it took (and any task queued before), so a long
// frame that drew fast was spent waiting (a starved web process or a busy main window).
export function startRecorder() {
  const rec = { gaps: [], ends: [], drawn: [], handled: [], changes: [], ticks: [], on: true };
  // A timer every few ms: where it stalls, the page's main thread was busy (or had no processor).
  const tick = () => {
    rec.ticks.push(performance.now());
    if (rec.on) setTimeout(tick, 4);
  };
  tick();
  let last = performance.now();
  const step = () => {
    const now = performance.now();
    const index = rec.gaps.length;
    setTimeout(() => { rec.drawn[index] = performance.now() - now; }, 0);
    rec.gaps.push(now - last);
    rec.ends.push(now);
    last = now;
    if (rec.on) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  // Each batch of DOM changes (the page's script is done with them by then), and the style and
  // layout it costs, forced at once: what is left of a frame after them is painting.
  // Each with what changed: the changed elements' first class (or tag) and the kind of change.
  new MutationObserver((records) => {
    if (!rec.on) return;
    const t = performance.now();
    document.body.getBoundingClientRect();
    document.querySelector(".qm-list")?.scrollHeight;
    const took = performance.now() - t;
    const what = new Map();
    for (const record of records) {
      const element = record.target.nodeType === 1 ? record.target : record.target.parentElement;
      const name = String(element?.classList?.[0] ?? element?.tagName ?? "?");
      const key = `${name} ${record.type === "attributes" ? `[${record.attributeName}]` : record.type === "childList" ? "children" : "text"}`;
      what.set(key, (what.get(key) ?? 0) + 1);
    }
    rec.changes.push([t, took, [...what].map(([key, n]) => (n > 1 ? `${key} ×${n}` : key)).join(", ")]);
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const shell = window.__QUILLMARK_SHELL__;
  const onEvent = shell.onEvent;
  shell.onEvent = (name, payload) => {
    const t = performance.now();
    onEvent(name, payload);
    rec.handled.push([t, performance.now() - t, `${name}${payload?.items ? ` with ${payload.items.length} rows` : ""}`]);
  };
  const post = shell.post;
  shell.post = (text) => {
    const cmd = JSON.parse(text).cmd ?? "?";
    if (cmd === "items_add") rec.handled.push([performance.now(), 0, `${cmd} sent`]);
    return post(text).then((reply) => {
      rec.handled.push([performance.now(), 0, `reply to ${cmd} (${reply.length} bytes)`]);
      return reply;
    });
  };
  globalThis.__benchRecorder = rec;
}

export const load = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");

// The processes started under this bench whose name begins with `name` (is `name`, with `exact`).
export function ownProcesses(name, exact = false) {
  const parents = new Map();
  const names = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch { /* gone */ }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === process.pid) return true;
    return false;
  };
  return [...names.keys()].filter((pid) => (exact ? names.get(pid) === name : names.get(pid).startsWith(name)) && ours(pid));
}

// Processor time (user and system, in ms) of the main threads of the web processes started
// under this bench: the page's own work, which a loaded machine delays but does not add to.
// With `whole`, of all their threads.
export function pageCpu(name = "WebKitWebProces", whole = false) {
  const tick = 1000 / 100;  // USER_HZ
  let total = 0;
  for (const pid of ownProcesses(name)) {
    try {
      const stat = fs.readFileSync(whole ? `/proc/${pid}/stat` : `/proc/${pid}/task/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      total += (Number(fields[11]) + Number(fields[12])) * tick;
    } catch { /* gone */ }
  }
  return total;
}

// Processor time (ms) of each thread of the web processes started under this bench, by the
// thread's name (threads of one name summed): which of them draws.
export function threadCpu() {
  const tick = 1000 / 100;  // USER_HZ
  const out = new Map();
  for (const pid of ownProcesses("WebKitWebProces")) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tasks) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const name = tid === String(pid) ? "(main)" : stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        out.set(name, (out.get(name) ?? 0) + (Number(fields[11]) + Number(fields[12])) * tick);
      } catch { /* gone */ }
    }
  }
  return out;
}

// The threads that took at least 20 ms between two readings of threadCpu, busiest first.
export function threadsBetween(before, after) {
  return [...after].map(([name, ms]) => [name, ms - (before.get(name) ?? 0)]).filter(([, ms]) => ms >= 20)
    .sort((a, b) => b[1] - a[1]).map(([name, ms]) => `${name} ${ms.toFixed(0)}`).join(", ");
}

// The scheduler's figures of the web processes' main threads and of the shell's (time run and
// time spent waiting for a processor, in ms), sampled every 5 ms while the rows land: a long
// frame in which the page's thread waited was short of processor time, not of work; one in which
// neither ran nor waited much was held elsewhere (the window's drawing in the shell).
export function startSchedSampler() {
  const samples = [];
  const pages = ownProcesses("WebKitWebProces");
  const shells = ownProcesses("quillmark", true);
  const sum = (pids) => {
    let run = 0;
    let wait = 0;
    for (const pid of pids) {
      try {
        const [r, w] = fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ").map(Number);
        run += r / 1e6;
        wait += w / 1e6;
      } catch { /* gone */ }
    }
    return [run, wait];
  };
  const read = () => samples.push([performance.timeOrigin + performance.now(), ...sum(pages), ...sum(shells)]);
  read();
  const timer = setInterval(read, 5);
  return {
    stop: () => clearInterval(timer),
    // Run and wait time between two moments (ms since the epoch), from the samples around them:
    // the page's, and the shell's as shellRun and shellWait.
    between(from, to) {
      const at = (t) => {
        let i = samples.findIndex(([when]) => when >= t);
        if (i < 0) i = samples.length - 1;
        return samples[i];
      };
      const a = at(from);
      const b = at(to);
      return { run: b[1] - a[1], wait: b[2] - a[2], shellRun: b[3] - a[3], shellWait: b[4] - a[4] };
    },
  };
}

// Adds `folder` through the add menu (the automation dialog answers from `answer`), waits for the
// list to hold `rows` rows and a second more, and prints the frames meanwhile as `label`, each
// long one with what filled it. Answers the worst frame and the count over 100 ms.
export async function measureLanding({ exec, call }, { folder, rows, answer, label }) {
  await exec(`(${startRecorder.toString()})();`);
  const pageOrigin = await exec(`return performance.timeOrigin;`);
  const sched = startSchedSampler();
  const cpuBefore = pageCpu();
  const threadsBefore = threadCpu();
  const wholeBefore = pageCpu("WebKitWebProces", true);
  const shellBefore = pageCpu("quillmark");
  const shellWholeBefore = pageCpu("quillmark", true);
  fs.writeFileSync(answer, JSON.stringify([folder]));
  await waitFor("the add menu's folder entry", () => exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { entry.click(); return true; }
    if (!document.querySelector(".qm-menu")) document.querySelector('[data-control="add"]')?.click();
    return false;`));
  await waitFor("the folder's rows", () => exec(`return document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === String(arguments[0] + 1);`, [rows]));
  await call(() => new Promise((resolve) => setTimeout(resolve, 1000)));
  const recorded = await exec(`const rec = globalThis.__benchRecorder; rec.on = false; return rec;`);
  sched.stop();
  const landingCpu = pageCpu() - cpuBefore;
  const otherCpu = pageCpu("WebKitWebProces", true) - wholeBefore - landingCpu;
  // QM_BENCH_TRACE=<file> keeps the landing's frames and what the page handled, for a closer look.
  if (process.env.QM_BENCH_TRACE) fs.writeFileSync(process.env.QM_BENCH_TRACE, JSON.stringify(recorded));
  const landing = recorded.gaps;
  const worst = Math.max(...landing);
  console.log(`${label}: worst frame ${ms(worst)} (${share(worst, 100)}), ${landing.filter((g) => g > 100).length} frames over 100 ms, median ${ms(quantile(landing, 0.5))} (goal: no frame over 100 ms)`);
  console.log(`  the page's main thread worked ${ms(landingCpu)} from the add to a second after the last row, the shell's ${ms(pageCpu("quillmark") - shellBefore)} ` +
    `(${ms(pageCpu("quillmark", true) - shellWholeBefore)} with its other threads: the core's answers, its scan and the rows' pictures), ` +
    `the web process's other threads (compositing, drawing) ${ms(otherCpu)}`);
  console.log(`  by thread (ms): ${threadsBetween(threadsBefore, threadCpu())}`);

  // The long frames, each with what the page handled in it.
  let longRun = 0;
  let longWait = 0;
  landing.forEach((gap, i) => {
    if (gap <= 100) return;
    const end = recorded.ends[i];
    // Each with its time from the frame's start: what came late in a frame held it back.
    const within = recorded.handled.filter(([t]) => t <= end && t >= end - gap)
      .map(([t, took, what]) => `${what}${took >= 1 ? ` ${ms(took)}` : ""} at ${(t - end + gap).toFixed(0)}`);
    let blocked = 0;
    let longest = 0;
    let before = end - gap;
    for (const t of recorded.ticks) {
      if (t <= end - gap) continue;
      const stall = Math.min(t, end) - before;
      if (stall > 16) blocked += stall;
      longest = Math.max(longest, stall);
      before = t;
      if (t >= end) break;
    }
    within.unshift(`page busy ${ms(blocked)} (longest ${ms(longest)})`);
    const changes = recorded.changes.filter(([t]) => t <= end && t >= end - gap);
    if (changes.length > 0) {
      const styled = changes.reduce((sum, [, took]) => sum + took, 0);
      within.push(`${changes.length} DOM changes, the last at ${(changes.at(-1)[0] - end + gap).toFixed(0)}, style and layout ${ms(styled)}`);
    }
    // The frame before this gap drew for drawn[i - 1] of it.
    const drawn = recorded.drawn[i - 1];
    const drawing = drawn === undefined ? "" : ` (${ms(Math.min(drawn, gap))} drawing)`;
    const { run, wait, shellRun, shellWait } = sched.between(pageOrigin + end - gap, pageOrigin + end);
    longRun += run;
    longWait += wait;
    within.push(`the web process's main thread ran ${ms(run)} and waited ${ms(wait)} for a processor, the shell's ran ${ms(shellRun)} and waited ${ms(shellWait)}`);
    console.log(`  frame of ${ms(gap)}${drawing}: ${within.join(", ") || "no event or reply"}`);
  });

  // The page's tasks: each stall of the timer over 16 ms, with the time the page's thread ran in
  // it (the rest it waited for a processor). The goal for a task is to run well under 50 ms.
  const stalls = [];
  for (let i = 1; i < recorded.ticks.length; i++) {
    const [from, to] = [recorded.ticks[i - 1], recorded.ticks[i]];
    if (to - from > 16) stalls.push({ from, wall: to - from, run: sched.between(pageOrigin + from, pageOrigin + to).run });
  }
  const longest = stalls.reduce((a, b) => (b.run > a.run ? b : a), { wall: 0, run: 0 });
  console.log(`  the page's longest task ran ${ms(longest.run)} (${ms(longest.wall)} with the waits), ` +
    `${stalls.filter((s) => s.run > 50).length} tasks ran over 50 ms, ${stalls.filter((s) => s.run > 25).length} over 25 ms`);
  if (process.env.QM_BENCH_TASKS) {
    const sent = recorded.handled.find(([, , what]) => what === "items_add sent")?.[0] ?? 0;
    for (const stall of [...stalls].sort((a, b) => b.run - a.run).slice(0, 8)) {
      const within = recorded.handled.filter(([t]) => t >= stall.from && t <= stall.from + stall.wall).map(([, took, what]) => `${what}${took >= 1 ? ` ${ms(took)}` : ""}`);
      const changes = recorded.changes.filter(([t]) => t >= stall.from && t <= stall.from + stall.wall).map(([, took, what]) => `${ms(took)}: ${what ?? ""}`);
      console.log(`    task at ${(stall.from - sent).toFixed(0)} ran ${ms(stall.run)} of ${ms(stall.wall)}: ${within.join(", ")} | ${changes.join(" ; ").slice(0, 300)}`);
    }
  }

  const over = landing.reduce((sum, gap) => sum + (gap > 100 ? gap : 0), 0);
  if (over > 0) console.log(`  in the ${ms(over)} of frames over 100 ms, the web process's main thread ran ${ms(longRun)} and waited ${ms(longWait)} for a processor`);
  return { worst, over: landing.filter((g) => g > 100).length };
}
