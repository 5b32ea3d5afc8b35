// The application's memory over a picture session in the real window (release build): N files
// listed and scrolled top to bottom with their thumbnails, then M full pictures viewed twice,
// then idle. Prints the proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the
// application and of its web processes at each step, and the time each burst took. Goals: total
// PSS under 600 MB at the end of the second pass; the application's own PSS back within 50 MB of
// its level before the bursts once idle.
//
//   node bench/app_memory_bench.mjs <quillmark> <work folder> [files=1000] [viewed=200]
//
// Extra environment for the application (for instance GLIBC_TUNABLES=glibc.malloc.arena_max=2)
// is passed through QM_BENCH_APP_ENV="NAME=value;NAME=value".
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { children, openSession, rgbPng, sleep, startDriver, stopAll, waitFor, workFolder } from "../tests/app_e2e/window_kit.mjs";

const [appPath, workArg, filesArg, viewedArg] = process.argv.slice(2);
if (!appPath || !workArg) {
  console.error("usage: node bench/app_memory_bench.mjs <quillmark> <work folder> [files] [viewed]");
  process.exit(2);
}
const FILES = Number(filesArg ?? 1000);
const VIEWED = Number(viewedArg ?? 200);
const DISTINCT = 25;  // distinct pictures; the rest are hard links under other names

// A 1600×1200 RGB PNG with a pattern of its own, deflated (a few hundred kilobytes).
function photo(seed) {
  const width = 1600, height = 1200;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      raw[row + 1 + x * 3] = (x * seed + y) >> 3;
      raw[row + 2 + x * 3] = (y * seed) >> 4;
      raw[row + 3 + x * 3] = ((x ^ y) * seed) >> 5;
    }
  }
  return rgbPng(width, height, raw, 3);
}

function pss(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return Number(/^Pss:\s+(\d+) kB/m.exec(text)[1]) / 1024;
  } catch {
    return 0;
  }
}
const childPids = (pid) => {
  try {
    return execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).trim().split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
};
const threads = (pid) => {
  try { return Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]); } catch { return 0; }
};

const work = workFolder(workArg);
const photos = path.join(work, "photos");
fs.mkdirSync(photos, { recursive: true });
for (let i = 0; i < FILES; i++) {
  const name = path.join(photos, `p${String(i).padStart(4, "0")}.png`);
  if (i < DISTINCT) fs.writeFileSync(name, photo(i + 3));
  else fs.linkSync(path.join(photos, `p${String(i % DISTINCT).padStart(4, "0")}.png`), name);
}
const answer = path.join(work, "dialog.json");
fs.writeFileSync(answer, JSON.stringify([photos]));

const extra = Object.fromEntries((process.env.QM_BENCH_APP_ENV ?? "").split(";").filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
let exitCode = 1;
try {
  const { wd } = await startDriver(work, { QUILLMARK_AUTOMATION_DIALOG: answer, ...extra });
  const session = await openSession(wd, appPath, ["--automation"]);
  const { exec, execAsync } = session;
  await waitFor("the empty page", () => exec(`return !!document.querySelector(".qm-empty");`));
  const driver = children.find((c) => c.spawnfile === "WebKitWebDriver");
  const app = await waitFor("the application process", () => childPids(driver.pid).find((p) => {
    try { return fs.readFileSync(`/proc/${p}/comm`, "utf8").trim().startsWith("quillmark"); } catch { return false; }
  }));
  const report = (what) => {
    const web = childPids(app).reduce((sum, p) => sum + pss(p), 0);
    const own = pss(app);
    console.log(`${what.padEnd(34)} app ${own.toFixed(0).padStart(5)} MB  web ${web.toFixed(0).padStart(5)} MB  total ${(own + web).toFixed(0).padStart(5)} MB  app threads ${threads(app)}`);
    return { own, web };
  };
  await sleep(3000);
  const before = report("started, page shown");

  const t0 = Date.now();
  await waitFor("the add menu's folder entry", () => exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { entry.click(); return true; }
    if (!document.querySelector(".qm-menu")) document.querySelector('[data-control="add"]')?.click();
    return false;`));
  await waitFor("every row", () => exec(`return document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === "${FILES + 1}";`), 1200);
  // Scrolled a screen at a time; each screen waits for its thumbnails.
  const seen = new Set();  // row ids in list order (the rows are virtual)
  const screens = await exec(`const l = document.querySelector(".qm-list"); return Math.ceil(l.scrollHeight / l.clientHeight);`);
  for (let s = 0; s <= screens; s++) {
    await exec(`const l = document.querySelector(".qm-list"); l.scrollTop = ${s} * l.clientHeight;`);
    await waitFor("the screen's thumbnails", () => exec(`
      const view = document.querySelector(".qm-list").getBoundingClientRect();
      const cells = Array.from(document.querySelectorAll(".qm-row[data-id] .qm-row__thumb")).filter((c) => {
        const r = c.getBoundingClientRect();
        return r.top >= view.top && r.bottom <= view.bottom;
      });
      return cells.length > 0 && cells.every((c) => c.hasAttribute("data-image"));`), 300).catch(() => console.log(`screen ${s}: thumbnails still missing`));
    for (const id of await exec(`return Array.from(document.querySelectorAll(".qm-row[data-id]")).map((r) => r.dataset.id);`)) seen.add(id);
  }
  const listed = Date.now() - t0;
  report(`${FILES} listed, scrolled (${(listed / 1000).toFixed(1)} s)`);

  const ids = [...seen];
  const view = async (pass) => {
    const t = Date.now();
    const shown = await execAsync(`
      const done = arguments[arguments.length - 1];
      (async () => {
        let ok = 0;
        for (const id of arguments[0]) {
          const img = new Image();
          img.src = "qm://localhost/full/" + encodeURIComponent(id) + "/original?v=" + ${pass};
          try { await img.decode(); ok++; } catch {}
        }
        done(ok);
      })();`, [Array.from({ length: VIEWED }, (_, i) => ids[i % ids.length])]);
    const ms = Date.now() - t;
    return { shown, ms };
  };
  const first = await view(1);
  report(`${VIEWED} pictures viewed (${(first.ms / 1000).toFixed(1)} s)`);
  const second = await view(1);
  const end = report(`viewed again (${(second.ms / 1000).toFixed(1)} s)`);
  await sleep(15000);
  const idle = report("idle 15 s later");
  console.log(`pictures decoded: ${first.shown} and ${second.shown} of ${VIEWED}`);
  console.log(`total at the end of the second pass: ${(end.own + end.web).toFixed(0)} MB (goal < 600)`);
  console.log(`application once idle minus before: ${(idle.own - before.own).toFixed(0)} MB (goal ≤ 50)`);
  await session.close();
  exitCode = 0;
} catch (error) {
  console.error(error);
} finally {
  stopAll();
}
process.exit(exitCode);
