// The files of the window bench's loaded part, made with ffmpeg, cjpeg and zip from PATH:
// - the photo bench's folder: Debian's wallpapers from Altai to Kite (plasma-workspace-wallpapers),
//   the largest picture of each over 4 MP, written as a camera writes them (cjpeg quality 92);
// - office packages (docx, pptx, xlsx) each holding a wallpaper as a quality 95 JPEG and another
//   as its own large PNG;
// - a 3840x2160 clip (testsrc2, a few seconds);
// - folders of mixed files in the shares of a user's folder (JPEGs, PNGs, other pictures, PDFs,
//   office packages, clips and audio), copies of a few small ones made here.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ["ignore", "ignore", "inherit"] });
const quoted = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
const ffmpeg = (...args) => run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);

/** The largest picture of each wallpaper from Altai to Kite, over 4 MP. */
export function wallpapers(folder = "/usr/share/wallpapers") {
  const out = [];
  let names = [];
  try { names = fs.readdirSync(folder); } catch { return out; }
  for (const name of names.sort()) {
    if (name < "Altai" || name > "Kite") continue;
    let best = null;
    let files = [];
    try { files = fs.readdirSync(path.join(folder, name, "contents", "images")); } catch { continue; }
    for (const file of files) {
      const size = /^(\d+)x(\d+)\./.exec(file);
      if (!size) continue;
      const pixels = Number(size[1]) * Number(size[2]);
      if (!best || pixels > best.pixels) best = { name, file: path.join(folder, name, "contents", "images", file), pixels };
    }
    if (best && best.pixels > 4_000_000) out.push(best);
  }
  return out;
}

/** `source` (any picture ffmpeg reads) as a JPEG at `quality`, 4:2:0, through cjpeg. */
export function cameraJpeg(source, target, quality) {
  run("sh", ["-c", `ffmpeg -hide_banner -loglevel error -nostdin -i ${quoted(source)} -frames:v 1 -pix_fmt rgb24 ` +
    `-f image2pipe -c:v ppm - | cjpeg -quality ${quality} -outfile ${quoted(target)}`]);
}

const xmlHead = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>`;
const words = "the office engine packs every entry smaller document picture slide table chapter".split(" ");
const paragraphs = (n) => Array.from({ length: n }, (_, i) =>
  `<w:p><w:r><w:t>${Array.from({ length: 12 }, (_, j) => words[(i * 7 + j * 3) % words.length]).join(" ")}</w:t></w:r></w:p>`).join("");

// The parts each kind of package needs besides its media, and the folder its media go in.
const packageParts = {
  docx: { media: "word/media", parts: {
    "[Content_Types].xml": `${xmlHead}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`,
    "_rels/.rels": `${xmlHead}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>`,
    "word/document.xml": `${xmlHead}<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${paragraphs(400)}</w:body></w:document>`,
  } },
  pptx: { media: "ppt/media", parts: {
    "[Content_Types].xml": `${xmlHead}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="png" ContentType="image/png"/><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/></Types>`,
    "_rels/.rels": `${xmlHead}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/></Relationships>`,
    "ppt/presentation.xml": `${xmlHead}<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"/>`,
    "ppt/slides/slide1.xml": `${xmlHead}<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">${paragraphs(60)}</p:sld>`,
  } },
  xlsx: { media: "xl/media", parts: {
    "[Content_Types].xml": `${xmlHead}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="png" ContentType="image/png"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>`,
    "_rels/.rels": `${xmlHead}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>`,
    "xl/workbook.xml": `${xmlHead}<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets><sheet name="a" sheetId="1"/></sheets></workbook>`,
    "xl/worksheets/sheet1.xml": `${xmlHead}<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>${Array.from({ length: 300 }, (_, r) => `<row r="${r + 1}"><c r="A${r + 1}"><v>${r * 17}</v></c></row>`).join("")}</sheetData></worksheet>`,
  } },
};

/** A `kind` package (docx, pptx, xlsx) at `target` holding the `media` files (paths), zipped at level 6. */
export function officePackage(kind, target, media, scratch) {
  const { media: folder, parts } = packageParts[kind];
  const stage = fs.mkdtempSync(path.join(scratch, "pkg-"));
  const names = [];
  for (const [name, text] of Object.entries(parts)) {
    fs.mkdirSync(path.dirname(path.join(stage, name)), { recursive: true });
    fs.writeFileSync(path.join(stage, name), text);
    names.push(name);
  }
  fs.mkdirSync(path.join(stage, folder), { recursive: true });
  media.forEach((file, i) => {
    const name = `${folder}/image${i + 1}${path.extname(file) === ".png" ? ".png" : ".jpeg"}`;
    fs.copyFileSync(file, path.join(stage, name));
    names.push(name);
  });
  fs.rmSync(target, { force: true });
  execFileSync("zip", ["-q", "-X", "-6", path.resolve(target), ...names], { cwd: stage, stdio: ["ignore", "ignore", "inherit"] });
  fs.rmSync(stage, { recursive: true, force: true });
}

/** A testsrc2 clip of `width`x`height` for `seconds`, H.264 at a camera's rate, with a tone. */
export function clip(target, width, height, seconds) {
  ffmpeg("-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=30`, "-f", "lavfi", "-i", "sine=frequency=330",
    "-t", String(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", `${Math.round(width * height * 30 * 0.15 / 1e6)}M`,
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", target);
}

/**
 * The photo bench's folder in `folder`, with `office` packages cycling docx, pptx and xlsx and one
 * 4K clip of `seconds`. Answers the files' count, or 0 when the wallpapers are missing.
 */
export function runFolder(folder, { office = 4, seconds = 4 } = {}) {
  const photos = wallpapers();
  if (photos.length === 0) return 0;
  fs.mkdirSync(folder, { recursive: true });
  const scratch = fs.mkdtempSync(path.join(path.dirname(folder), "make-"));
  for (const photo of photos) cameraJpeg(photo.file, path.join(folder, `${photo.name}.jpg`), 92);
  for (let i = 0; i < office; i++) {
    const a = photos[(2 * i) % photos.length];
    const b = photos[(2 * i + 1) % photos.length];
    const jpeg = path.join(scratch, `embedded${i}.jpeg`);
    cameraJpeg(a.file, jpeg, 95);
    const png = path.join(scratch, `embedded${i}.png`);
    ffmpeg("-i", b.file, "-frames:v", "1", "-pix_fmt", "rgb24", png);
    const kind = ["docx", "pptx", "xlsx"][i % 3];
    officePackage(kind, path.join(folder, `report${i}.${kind}`), [jpeg, png], scratch);
  }
  clip(path.join(folder, "clip-4k.mp4"), 3840, 2160, seconds);
  fs.rmSync(scratch, { recursive: true, force: true });
  return photos.length + office + 1;
}

// A user's folder by kind, in shares of 1,000: 680 JPEGs, 170 PNGs, 54 other pictures (GIF,
// WebP), 54 PDFs, 28 office packages, 14 clips and audio.
const shares = [["jpg", 680], ["png", 170], ["gif", 27], ["webp", 27], ["pdf", 54], ["docx", 28], ["mp4", 7], ["m4a", 7]];

// A small PDF of one page with a line of text.
function pdf(text) {
  const stream = `BT /F1 24 Tf 72 720 Td (${text}) Tj ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let body = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => {
    const at = body.length;
    body += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  return `${body}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

/** Per kind a few small files to copy (four variants each), made once in `scratch`. */
export function mixedTemplates(scratch) {
  fs.mkdirSync(scratch, { recursive: true });
  const out = {};
  for (const [ext] of shares) out[ext] = [];
  for (let v = 0; v < 4; v++) {
    const at = (ext) => path.join(scratch, `t${v}.${ext}`);
    const src = `testsrc2=size=${1600 + v * 64}x${1200 + v * 48}:rate=1`;
    ffmpeg("-f", "lavfi", "-i", src, "-ss", String(v), "-frames:v", "1", "-q:v", "3", at("jpg"));
    ffmpeg("-f", "lavfi", "-i", `testsrc2=size=${800 + v * 32}x600:rate=1`, "-ss", String(v), "-frames:v", "1", at("png"));
    ffmpeg("-f", "lavfi", "-i", `testsrc2=size=320x240:rate=10`, "-t", "1", at("gif"));
    ffmpeg("-f", "lavfi", "-i", `testsrc2=size=1024x768:rate=1`, "-ss", String(v), "-frames:v", "1", "-c:v", "libwebp", "-quality", "90", at("webp"));
    fs.writeFileSync(at("pdf"), pdf(`page ${v}`));
    officePackage("docx", at("docx"), [at("jpg"), at("png")], scratch);
    clip(at("mp4"), 640, 360, 2);
    ffmpeg("-f", "lavfi", "-i", `sine=frequency=${300 + v * 40}`, "-t", "3", "-c:a", "aac", "-b:a", "192k", at("m4a"));
    for (const [ext] of shares) out[ext].push(at(ext));
  }
  return out;
}

/** `count` mixed files in `folder`, copies of the templates in the kinds' shares. */
export function mixedFolder(folder, count, templates) {
  fs.mkdirSync(folder, { recursive: true });
  const cycle = [];
  for (const [ext, share] of shares) for (let i = 0; i < share; i++) cycle.push(ext);
  for (let i = 0; i < count; i++) {
    // Spread the kinds over the folder rather than in runs of one kind.
    const ext = cycle[(i * 389) % cycle.length];
    const variants = templates[ext];
    fs.copyFileSync(variants[i % variants.length], path.join(folder, `f${String(i).padStart(4, "0")}.${ext}`));
  }
}
