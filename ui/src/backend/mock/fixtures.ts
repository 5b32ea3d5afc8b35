// Made-up drops and the fixtures that fill the fake when the page asks for them.

import type { Item } from "../../ipc/records";
import type { MockCore, SimFile } from "./core";
import { hash } from "./hash";

const MB = 1_000_000;

const SAMPLES: ReadonlyArray<[string, number]> = [
  ["photo.jpg", 4.2], ["screenshot.png", 1.1], ["clip.mov", 85], ["voice.m4a", 6], ["scan.pdf", 3.3],
  ["IMG.HEIC", 2.6], ["recording.wav", 40], ["slides.pptx", 12], ["archive.zip", 2],
];

function withNumber(name: string, n: number): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? `${name}-${n}` : `${name.slice(0, dot)}-${n}${name.slice(dot)}`;
}

/** Drops of more files than this are listed a batch at a time, as the core lists a long add. */
export const PACED_DROP = 200;

/** Makes up `count` files in a fresh drop folder; answers their paths. */
function dropFiles(core: MockCore, count: number): string[] {
  const folder = `/Users/mock/Drops/drop-${core.nextDrop++}`;
  const paths: string[] = [];
  for (let i = 0; i < count; i += 1) {
    const [name, size] = SAMPLES[i % SAMPLES.length]!;
    const path = `${folder}/${withNumber(name, i + 1)}`;
    core.addFile({ path, size: Math.round(size * MB * (0.6 + hash(path) * 0.8)) });
    paths.push(path);
  }
  return paths;
}

/** Adds `count` made-up files in a fresh drop folder; a big drop lands 100 rows each 50 ms. */
export function simulateDrop(core: MockCore, count = 6): Item[] | Promise<Item[]> {
  const paths = dropFiles(core, count);
  if (count <= PACED_DROP) return core.itemsAdd(paths);
  return core.itemsAddPaced(paths, 100, () => new Promise((resolve) => core.clock.setTimeout(resolve, 50)));
}

const DEMO = "/Users/mock/Desktop/Demo";

const DEMO_FILES: ReadonlyArray<Omit<SimFile, "path"> & { name: string }> = [
  { name: "IMG_2041.HEIC", size: 3.1 * MB, info: { width: 4032, height: 3024, hasAlpha: false, hdr: "gainmap", bitDepth: 10 } },
  { name: "Screenshot 2026-11-02.png", size: 1.24 * MB, info: { width: 2880, height: 1800, hasAlpha: true, animated: false } },
  { name: "portrait.jpg", size: 5.4 * MB, info: { width: 6000, height: 4000 } },
  { name: "scan.tiff", size: 18.2 * MB, info: { width: 5100, height: 7020 } },
  {
    name: "sunset-hdr.mov", size: 182 * MB, behaviour: { ratio: 0.42, durationMs: 9000 },
    info: { width: 3840, height: 2160, durationMs: 41000, fps: 59.94, codec: "hevc", audioCodec: "aac", hasAudio: true, bitDepth: 10, hdr: "pq", bitrate: 35_000_000 },
  },
  { name: "Screen Recording.mov", size: 64 * MB, info: { width: 2560, height: 1440, durationMs: 95000, fps: 60, codec: "h264", audioCodec: "aac", hasAudio: true } },
  { name: "old-clip.avi", size: 41 * MB, info: { width: 720, height: 480, durationMs: 120000, fps: 29.97, codec: "mpeg4", audioCodec: "mp3", hasAudio: true } },
  { name: "timelapse.mp4", size: 23 * MB, info: { width: 1920, height: 1080, durationMs: 18000, fps: 30, codec: "h264", hasAudio: false } },
  { name: "loading.gif", size: 2.8 * MB, info: { width: 480, height: 360, hasAlpha: true, animated: true } },
  { name: "interview.wav", size: 92 * MB, info: { durationMs: 540000, codec: "pcm_s24le", bitDepth: 24, bitrate: 2_304_000 } },
  { name: "song.mp3", size: 8.2 * MB, info: { durationMs: 245000, codec: "mp3", bitrate: 256000 }, behaviour: { outcome: "minimal" } },
  { name: "contract.pdf", size: 2.4 * MB, info: { pages: 12 } },
  { name: "keynote-export.pptx", size: 31 * MB, info: {} },
  {
    name: "hero-quill.jpg", size: 0.9 * MB, info: { width: 2400, height: 1600, hasAlpha: false },
    marker: { mode: "smart", score: 84.2, appVersion: "0.1.0", at: "2026-11-10T09:30:00Z" },
  },
  { name: "broken.mp4", size: 12 * MB, info: { width: 1920, height: 1080, durationMs: 30000, fps: 30, codec: "h264", audioCodec: "aac", hasAudio: true }, behaviour: { outcome: "fail" } },
  { name: "backup.zip", size: 3 * MB, format: "unknown" },
  { name: "lecture.rmvb", size: 214 * MB, info: { width: 720, height: 480, durationMs: 95000, fps: 25, codec: "rv40", audioCodec: "cook", hasAudio: true } },
  { name: "concert.ape", size: 312 * MB, info: { durationMs: 2712000, codec: "ape", bitDepth: 16, bitrate: 920_000 } },
  { name: "app.ico", size: 0.09 * MB, info: { width: 256, height: 256, hasAlpha: true, animated: false } },
];

export function applyDemo(core: MockCore): void {
  const paths = DEMO_FILES.map(({ name, ...file }) => {
    const path = `${DEMO}/${name}`;
    core.addFile({ ...file, path, size: Math.round(file.size) });
    return path;
  });
  const items = core.itemsAdd(paths);
  const shot = items.find((item) => item.name.startsWith("Screenshot"));
  if (shot) core.overrideSet([shot.id], { image: { format: "jpeg" } });
}

export function applyBusy(core: MockCore): void {
  const folder = "/Users/mock/Pictures/Shoot 2026";
  for (let i = 0; i < 2000; i += 1) {
    const h = hash(`${folder}#${i}`);
    const day = `${folder}/day-${String(Math.floor(i / 250) + 1).padStart(2, "0")}`;
    let file: SimFile;
    if (i % 50 === 7) {
      file = { path: `${day}/CLIP_${1000 + i}.mov`, size: Math.round((40 + h * 300) * MB), behaviour: { durationMs: (4 + h * 6) * 1000 } };
    } else if (i % 97 === 11) file = { path: `${day}/memo-${i}.m4a`, size: Math.round((2 + h * 20) * MB) };
    else if (i % 61 === 5) file = { path: `${day}/release-${i}.pdf`, size: Math.round((0.2 + h * 8) * MB) };
    else if (i % 13 === 3) file = { path: `${day}/IMG_${4000 + i}.HEIC`, size: Math.round((1.5 + h * 3) * MB) };
    else if (i % 9 === 4) file = { path: `${day}/export-${i}.png`, size: Math.round((0.3 + h * 6) * MB) };
    else file = { path: `${day}/DSC_${String(i).padStart(5, "0")}.jpg`, size: Math.round((2 + h * 9) * MB) };
    core.addFile(file);
  }
  core.itemsAdd([folder]);
  core.start();
}

export function applyEarlierBackups(core: MockCore): void {
  const trip = "/Users/mock/Pictures/Trip";
  const batch = `earlier-${core.nextBatch++}`;
  const beach = { path: `${trip}/beach.jpg`, size: 2.1 * MB, info: { width: 4032, height: 3024 }, marker: { mode: "smart" as const, score: 86.1, appVersion: "0.3.1", at: "2026-11-18T16:05:00Z" } };
  const diagram = { path: `${trip}/diagram.webp`, size: Math.round(0.31 * MB), info: { width: 1600, height: 1000, hasAlpha: true }, marker: { mode: "smart" as const, score: 88.4, appVersion: "0.3.1", at: "2026-11-18T16:05:00Z" } };
  core.backups.set(`${batch}/1`, {
    itemId: "", outputPath: beach.path, restored: false, outputSize: beach.size,
    original: { path: beach.path, size: 4.8 * MB, info: { width: 4032, height: 3024 } },
  });
  core.backups.set(`${batch}/2`, {
    itemId: "", outputPath: diagram.path, restored: false, outputSize: diagram.size,
    original: { path: `${trip}/diagram.png`, size: 1.9 * MB, info: { width: 1600, height: 1000, hasAlpha: true } },
  });
  core.addFile(beach);
  core.addFile(diagram);
  core.itemsAdd([beach.path, diagram.path]);
}
