// What the fake knows of file types: formats by extension, made-up sizes and media facts.

import type { FileFormat, FileKind, MediaInfo } from "../../ipc/records";
import { kindOfFormat } from "../../ipc/tables";
import { hash, spread } from "./hash";

const EXTENSIONS: ReadonlyArray<[FileFormat, string]> = [
  ["jpeg", "jpg jpeg jpe"], ["png", "png"], ["gif", "gif"], ["webp", "webp"], ["avif", "avif"],
  ["heic", "heic heif"], ["tiff", "tif tiff"], ["bmp", "bmp"], ["svg", "svg"], ["jxl", "jxl"],
  ["raw", "dng cr2 cr3 nef arw raf orf rw2"], ["psd", "psd"], ["mp4", "mp4 m4v"], ["mov", "mov"],
  ["mkv", "mkv"], ["webm", "webm"], ["avi", "avi"], ["wmv", "wmv asf"], ["flv", "flv"],
  ["mpeg", "mpg mpeg vob"], ["ts", "ts mts m2ts"], ["3gp", "3gp"], ["ogv", "ogv"], ["mp3", "mp3"],
  ["m4a", "m4a"], ["aac", "aac"], ["wav", "wav"], ["aiff", "aif aiff"], ["flac", "flac"],
  ["ogg", "ogg oga"], ["opus", "opus"], ["wma", "wma"], ["caf", "caf"], ["pdf", "pdf"], ["docx", "docx"],
  ["pptx", "pptx"], ["xlsx", "xlsx"], ["epub", "epub"], ["odt", "odt"], ["ods", "ods"], ["odp", "odp"],
  ["otherImage", "ico icns tga jp2 j2k jpf jpx"],
  ["otherVideo", "rm rmvb mxf f4v divx m2v dv"],
  ["otherAudio", "mka ape wv tak tta amr ac3 eac3 dts mp2 dsf dff au snd spx mpc ra thd"],
];

const FORMAT_BY_EXTENSION = new Map<string, FileFormat>(
  EXTENSIONS.flatMap(([format, list]) => list.split(" ").map((ext): [string, FileFormat] => [ext, format])),
);

/** The lower-cased part after the name's last dot; none when the dot is first or last. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot <= 0 || dot === name.length - 1 ? "" : name.slice(dot + 1).toLowerCase();
}

export function formatOfExtension(ext: string): FileFormat {
  return FORMAT_BY_EXTENSION.get(ext.toLowerCase()) ?? "unknown";
}

const BASE_SIZE: Record<FileKind, number> = {
  image: 4_000_000, video: 120_000_000, audio: 20_000_000, document: 5_000_000, other: 1_000_000,
};

export function madeUpSize(path: string, format: FileFormat): number {
  return Math.round(spread(path, 0.2, 1.8) * BASE_SIZE[kindOfFormat(format)]);
}

const OTHER_AUDIO_CODECS = new Map(Object.entries({
  mka: "flac", ape: "ape", wv: "wavpack", tak: "tak", tta: "tta", amr: "amr_nb", ac3: "ac3", eac3: "eac3",
  dts: "dts", mp2: "mp2", dsf: "dsd_lsbf_planar", dff: "dsd_msbf", au: "pcm_s16be", snd: "pcm_s16be",
  spx: "speex", mpc: "musepack8", ra: "cook", thd: "truehd",
}));

function audioCodec(format: FileFormat, ext: string): string {
  switch (format) {
    case "wav":
    case "aiff":
      return "pcm_s16le";
    case "flac":
      return "flac";
    case "opus":
    case "ogg":
      return "opus";
    case "mp3":
      return "mp3";
    case "otherAudio":
      return OTHER_AUDIO_CODECS.get(ext) ?? "mp2";
    default:
      return "aac";
  }
}

/** Media facts for a file that brings none of its own. */
export function madeUpInfo(path: string, format: FileFormat, ext: string): MediaInfo {
  switch (kindOfFormat(format)) {
    case "image":
      return { width: 4032, height: 3024, bitDepth: 8, hasAlpha: format === "png" && hash(path + "a") < 0.5, animated: false };
    case "video":
      return {
        width: 1920, height: 1080, durationMs: Math.round(spread(path, 8000, 180000)), fps: 30,
        codec: "h264", audioCodec: "aac", hasAudio: true, bitDepth: 8,
      };
    case "audio":
      return { durationMs: Math.round(spread(path, 60000, 400000)), bitrate: 256000, codec: audioCodec(format, ext) };
    case "document":
      return format === "pdf" ? { pages: Math.round(spread(path, 1, 60)) } : {};
    default:
      return {};
  }
}

/** Extensions each format accepts as its own; the catch-all formats take any. */
const OWN_EXTENSIONS: Partial<Record<FileFormat, readonly string[]>> = {
  jpeg: ["jpg", "jpeg", "jpe", "jfif"], png: ["png", "apng"], heic: ["heic", "heif", "hif"], tiff: ["tiff", "tif"],
  bmp: ["bmp", "dib"],
  raw: "dng cr2 cr3 nef nrw arw srf sr2 orf rw2 pef srw raf 3fr iiq erf kdc mos x3f".split(" "),
  psd: ["psd", "psb"], mp4: ["mp4", "m4v"], mov: ["mov", "qt"], wmv: ["wmv", "asf"], mpeg: ["mpg", "mpeg", "vob"],
  ts: ["ts", "m2ts", "mts"], "3gp": ["3gp", "3g2"], m4a: ["m4a", "m4b"], aiff: ["aiff", "aif", "aifc"],
  ogg: ["ogg", "oga"],
};
const ANY_EXTENSION = new Set<FileFormat>(["otherImage", "otherVideo", "otherAudio", "unknown"]);

export function isOwnExtension(format: FileFormat, ext: string): boolean {
  if (ANY_EXTENSION.has(format)) return true;
  const own = OWN_EXTENSIONS[format];
  return own ? own.includes(ext.toLowerCase()) : ext.toLowerCase() === format;
}
