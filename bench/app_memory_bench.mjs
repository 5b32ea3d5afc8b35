// The application's memory in the real window (release build), in two sessions.
//
// 1. A mixed run: a folder of photos of several kinds (an EXIF-turned JPEG among them), a short
//    1080p clip and a portrait phone clip, audio, PDFs, an office file, a damaged JPEG and an
//    empty file, compressed with the real engines, then 60 s idle. The application's
//    proportional set size (PSS, /proc/<pid>/smaps_rollup) is sampled through the run for its
//    peak.
// 2. A picture session: N files listed and scrolled top to bottom with their thumbnails, then M
//    full pictures viewed twice, then 60 s idle, with the web process counted too.
//
// Goals, each printed as the measured figure over its bound:
//   application idle after the mixed run ≤ 150 MB; application peak during the run ≤ 1536 MB;
//   application + web process 60 s after the pictures ≤ 600 MB.
//
//   node bench/app_memory_bench.mjs <quillmark> <work folder> [files=1000] [viewed=200]
//
// Every wait is for a condition of the page, never for a time, so a busy machine slows the bench
// down without failing it. Extra environment for the application (for instance
// GLIBC_TUNABLES=glibc.malloc.arena_max=2) is passed through QM_BENCH_APP_ENV="NAME=value;...";
// QM_BENCH_MIXED names the generated mixed folder of an earlier run ("mixed-source" in its work
// folder) to use again; the run compresses a copy, since it replaces the files it compresses.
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
const IDLE_MS = 60000;
const MB = 1024 * 1024;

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

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);

// A JPEG with an EXIF block whose orientation (6) turns it a quarter.
function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const head = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 255]);
  return Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]);
}

// A one-page PDF that shows a JPEG, written out by qpdf (which also mends the cross-reference).
function pdfWithPicture(jpegFile, [width, height], out, work) {
  const jpeg = fs.readFileSync(jpegFile);
  const parts = [];
  const add = (text) => parts.push(Buffer.isBuffer(text) ? text : Buffer.from(text, "latin1"));
  add("%PDF-1.4\n");
  add("1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n");
  add("2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n");
  add("3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >> endobj\n");
  add(`4 0 obj << /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >> stream\n`);
  add(jpeg);
  add("\nendstream endobj\n");
  const content = "q 576 0 0 432 18 300 cm /Im0 Do Q";
  add(`5 0 obj << /Length ${content.length} >> stream\n${content}\nendstream endobj\n`);
  add("trailer << /Root 1 0 R >>\n%%EOF\n");
  const raw = path.join(work, "raw.pdf");
  fs.writeFileSync(raw, Buffer.concat(parts));
  try {
    execFileSync("qpdf", [raw, out], { stdio: "ignore" });
  } catch (error) {
    if (error.status !== 3) throw error;  // 3: written, with warnings about the mended table
  }
}

// A word-processing document holding one large PNG.
function docxWithPicture(pngFile, out, work) {
  const root = path.join(work, "docx");
  fs.rmSync(root, { recursive: true, force: true });
  const put = (name, text) => {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  };
  put("[Content_Types].xml", `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`);
  put("_rels/.rels", `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>`);
  put("word/document.xml", `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Report</w:t></w:r></w:p></w:body></w:document>`);
  put("word/_rels/document.xml.rels", `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/></Relationships>`);
  fs.mkdirSync(path.join(root, "word/media"), { recursive: true });
  fs.copyFileSync(pngFile, path.join(root, "word/media/image1.png"));
  execFileSync("zip", ["-q", "-X", "-r", path.resolve(out), "[Content_Types].xml", "_rels", "word"], { cwd: root });
}

/** The mixed folder; answers how many files it holds. */
function mixedFolder(dir, work) {
  fs.mkdirSync(dir, { recursive: true });
  const at = (name) => path.join(dir, name);
  const scratch = (name) => path.join(work, name);
  // Photos: large camera-like JPEGs, screenshots, a TIFF scan, a WebP, an animated GIF.
  for (let i = 0; i < 8; i++) {
    ffmpeg("-f", "lavfi", "-i", `testsrc2=size=${i % 2 ? "4032x3024" : "3000x2000"}:rate=1`, "-vf", `hue=h=${i * 40}`, "-frames:v", "1", "-q:v", "2", at(`IMG_${1000 + i}.jpg`));
  }
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=4032x3024:rate=1", "-frames:v", "1", "-q:v", "2", scratch("turn.jpg"));
  fs.writeFileSync(at("IMG_turned.jpg"), withOrientation(fs.readFileSync(scratch("turn.jpg")), 6));
  for (let i = 0; i < 5; i++) {
    ffmpeg("-f", "lavfi", "-i", "smptehdbars=size=2880x1800:rate=1", "-vf", `hue=h=${i * 60}`, "-frames:v", "1", at(`Screenshot ${i}.png`));
  }
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=2480x3508:rate=1", "-frames:v", "1", "-c:v", "tiff", at("scan.tiff"));
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1600x1200:rate=1", "-frames:v", "1", scratch("webp.png"));
  execFileSync("cwebp", ["-quiet", "-q", "95", scratch("webp.png"), "-o", at("banner.webp")]);
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=480x270:rate=10", "-t", "3", at("loading.gif"));
  // Video: a 1080p clip, and a phone clip stored landscape with a quarter turn to show.
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "4",
    "-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", at("clip-1080p.mp4"));
  // ffmpeg 5 writes the display matrix from the "rotate" tag only when it copies the stream.
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i", "sine=frequency=660", "-t", "4",
    "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
    scratch("phone.mov"));
  ffmpeg("-i", scratch("phone.mov"), "-c", "copy", "-metadata:s:v:0", "rotate=90", at("IMG_phone.mov"));
  // Audio.
  ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:duration=20", "-ac", "2", at("interview.wav"));
  ffmpeg("-f", "lavfi", "-i", "sine=frequency=550:duration=20", "-c:a", "libmp3lame", "-b:a", "320k", at("song.mp3"));
  // Documents.
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=2000x1500:rate=1", "-frames:v", "1", "-q:v", "1", scratch("page.jpg"));
  pdfWithPicture(scratch("page.jpg"), [2000, 1500], at("report.pdf"), work);
  pdfWithPicture(at("IMG_1000.jpg"), [3000, 2000], at("brochure.pdf"), work);
  docxWithPicture(at("Screenshot 0.png"), at("notes.docx"), work);
  // Damaged and empty.
  const good = fs.readFileSync(at("IMG_1001.jpg"));
  fs.writeFileSync(at("damaged.jpg"), Buffer.concat([good.subarray(0, 2), Buffer.from([0xff, 0xf0]), good.subarray(2, good.length >> 1)]));
  fs.writeFileSync(at("empty.jpg"), Buffer.alloc(0));
  return fs.readdirSync(dir).length;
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
const goal = (what, value, bound) =>
  console.log(`${what}: ${value.toFixed(0)} MB / ${bound} MB = ${(value / bound).toFixed(2)} ${value <= bound ? "(met)" : "(missed)"}`);

const work = workFolder(workArg);
const extra = Object.fromEntries((process.env.QM_BENCH_APP_ENV ?? "").split(";").filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)));

/** Starts the application on a dialog answer; answers the session, its process and a reporter. */
async function launch(name, folder) {
  const answer = path.join(work, `${name}.json`);
  fs.writeFileSync(answer, JSON.stringify([folder]));
  const { wd } = await startDriver(path.join(work, name), { QUILLMARK_AUTOMATION_DIALOG: answer, ...extra });
  const opened = await openSession(wd, appPath, ["--automation"]);
  // A script the driver could not run yet (the page busy or still loading) counts as "not yet".
  const exec = async (script, args) => {
    try {
      return await opened.exec(script, args);
    } catch (error) {
      if (/timeout|no such window|javascript error/i.test(String(error))) return undefined;
      throw error;
    }
  };
  const session = { ...opened, exec };
  await waitFor("the empty page", () => exec(`return !!document.querySelector(".qm-empty");`));
  const driver = children.findLast((c) => c.spawnfile === "WebKitWebDriver");
  const app = await waitFor("the application process", () => childPids(driver.pid).find((p) => {
    try { return fs.readFileSync(`/proc/${p}/comm`, "utf8").trim().startsWith("quillmark"); } catch { return false; }
  }));
  const report = (what) => {
    const web = childPids(app).reduce((sum, p) => sum + pss(p), 0);
    const own = pss(app);
    console.log(`${what.padEnd(40)} app ${own.toFixed(0).padStart(5)} MB  web ${web.toFixed(0).padStart(5)} MB  total ${(own + web).toFixed(0).padStart(5)} MB  app threads ${threads(app)}`);
    return { own, web };
  };
  return { session, app, report };
}

/**
 * Waits for `fn` as long as the application lives: a loaded machine may take longer than any
 * bound. `note` tells how far it is, once a minute.
 */
async function waitWhileAlive(what, app, fn, note) {
  const t0 = Date.now();
  let shown = t0;
  for (;;) {
    if (!fs.existsSync(`/proc/${app}`)) throw new Error(`the application ended while waiting for ${what}`);
    if (await fn()) return;
    if (Date.now() - shown >= 60000) {
      shown = Date.now();
      console.log(`  waiting for ${what}, ${((shown - t0) / 1000).toFixed(0)} s: ${await note()}`);
    }
    await sleep(500);
  }
}

/** Chooses "Folder…" in the add menu; the click runs after the script has answered. */
async function addFolder(exec) {
  await waitFor("the add menu's folder entry", () => exec(`
    const entry = document.querySelector('.qm-menu [data-entry="folder"]');
    if (entry) { setTimeout(() => entry.click(), 0); return true; }
    if (!document.querySelector(".qm-menu")) setTimeout(() => document.querySelector('[data-control="add"]')?.click(), 0);
    return false;`));
}

let exitCode = 1;
try {
  // Session 1: the mixed run.
  // The run replaces the files it compresses (and marks them done): it gets a copy, without the
  // marks, and the generated folder stays as made.
  const source = process.env.QM_BENCH_MIXED ?? path.join(work, "mixed-source");
  if (!process.env.QM_BENCH_MIXED) mixedFolder(source, work);
  const mixed = path.join(work, "mixed");
  fs.cpSync(source, mixed, { recursive: true });
  const count = fs.readdirSync(mixed).length;
  fs.mkdirSync(path.join(work, "run"), { recursive: true });
  {
    const { session, app, report } = await launch("run", mixed);
    const { exec } = session;
    await waitFor("the page at rest", async () => (await exec(`return document.readyState;`)) === "complete");
    const before = report("started, page shown");
    await addFolder(exec);
    await waitWhileAlive("every row", app, () => exec(`return document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === "${count + 1}";`),
      () => exec(`return document.querySelector(".qm-list")?.getAttribute("aria-rowcount");`));
    await waitFor("the start button", () => exec(`
      const b = document.querySelector('[data-control="start"]');
      if (!b || b.disabled || b.getAttribute("aria-disabled") === "true") return false;
      setTimeout(() => b.click(), 0);
      return true;`));
    let peak = before.own;
    const sampler = setInterval(() => { peak = Math.max(peak, pss(app)); }, 250);
    const t0 = Date.now();
    await waitFor("the run to begin", () => exec(`return !!document.querySelector('[data-control="stop"]');`));
    await waitWhileAlive("the run to end", app, async () => (await exec(`return !document.querySelector('[data-control="stop"]');`)) === true,
      async () => `${await exec(`return document.querySelector(".qm-statusbar")?.textContent;`)}; app ${pss(app).toFixed(0)} MB`);
    clearInterval(sampler);
    const states = await exec(`return document.querySelector(".qm-statusbar")?.textContent;`);
    report(`${count} files compressed (${((Date.now() - t0) / 1000).toFixed(0)} s)`);
    console.log(`status bar: ${states}; application peak ${peak.toFixed(0)} MB`);
    await sleep(IDLE_MS);
    const idle = report(`idle ${IDLE_MS / 1000} s after the run`);
    goal("application idle after the mixed run", idle.own, 150);
    goal("application peak during the mixed run", peak, 1536);
    await session.close();
    stopAll();
    children.length = 0;
  }

  // Session 2: pictures listed, then viewed.
  const photos = path.join(work, "photos");
  fs.mkdirSync(photos, { recursive: true });
  for (let i = 0; i < FILES; i++) {
    const name = path.join(photos, `p${String(i).padStart(4, "0")}.png`);
    if (i < DISTINCT) fs.writeFileSync(name, photo(i + 3));
    else fs.linkSync(path.join(photos, `p${String(i % DISTINCT).padStart(4, "0")}.png`), name);
  }
  fs.mkdirSync(path.join(work, "pictures"), { recursive: true });
  const { session, app, report } = await launch("pictures", photos);
  const { exec, execAsync } = session;
  await waitFor("the page at rest", async () => (await exec(`return document.readyState;`)) === "complete");
  const before = report("started, page shown");

  const t0 = Date.now();
  await addFolder(exec);
  await waitWhileAlive("every row", app, () => exec(`return document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === "${FILES + 1}";`),
    () => exec(`return document.querySelector(".qm-list")?.getAttribute("aria-rowcount");`));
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
  report(`${FILES} listed, scrolled (${((Date.now() - t0) / 1000).toFixed(1)} s)`);

  const ids = [...seen];
  // Viewed ten at a time, so that no script call comes near the driver's script timeout however
  // slow the machine.
  const view = async (pass) => {
    const t = Date.now();
    const all = Array.from({ length: VIEWED }, (_, i) => ids[i % ids.length]);
    let shown = 0;
    for (let i = 0; i < all.length; i += 10) {
      shown += await execAsync(`
        const done = arguments[arguments.length - 1];
        (async () => {
          let ok = 0;
          for (const id of arguments[0]) {
            const img = new Image();
            img.src = "qm://localhost/full/" + encodeURIComponent(id) + "/original?v=" + ${pass};
            try { await img.decode(); ok++; } catch {}
          }
          done(ok);
        })();`, [all.slice(i, i + 10)]);
    }
    return { shown, ms: Date.now() - t };
  };
  const first = await view(1);
  report(`${VIEWED} pictures viewed (${(first.ms / 1000).toFixed(1)} s)`);
  const second = await view(1);
  const end = report(`viewed again (${(second.ms / 1000).toFixed(1)} s)`);
  await sleep(IDLE_MS);
  const idle = report(`idle ${IDLE_MS / 1000} s later`);
  console.log(`pictures decoded: ${first.shown} and ${second.shown} of ${VIEWED}; at the end of the second pass ${(end.own + end.web).toFixed(0)} MB`);
  goal(`application + web process ${IDLE_MS / 1000} s after the pictures`, idle.own + idle.web, 600);
  console.log(`application once idle minus before: ${(idle.own - before.own).toFixed(0)} MB`);
  await session.close();
  exitCode = 0;
} catch (error) {
  console.error(error);
} finally {
  stopAll();
}
process.exit(exitCode);
