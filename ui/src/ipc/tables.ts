// Constant tables shared with the records: kinds and usual extensions of formats, the default
// recipe, and which video codecs a container takes.

import { FILE_FORMATS, type FileFormat, type FileKind, type Recipe } from "./records";

const FIRST_VIDEO = FILE_FORMATS.indexOf("mp4");
const FIRST_AUDIO = FILE_FORMATS.indexOf("mp3");
const FIRST_DOCUMENT = FILE_FORMATS.indexOf("pdf");
const UNKNOWN = FILE_FORMATS.indexOf("unknown");

/** The kind of a format, by its position in the format order. */
export function kindOfFormat(format: FileFormat): FileKind {
  const at = FILE_FORMATS.indexOf(format);
  if (at < 0 || at >= UNKNOWN) return "other";
  if (at < FIRST_VIDEO) return "image";
  if (at < FIRST_AUDIO) return "video";
  if (at < FIRST_DOCUMENT) return "audio";
  return "document";
}

const EXTENSION_EXCEPTIONS = new Map<string, string>([
  ["jpeg", "jpg"],
  ["raw", "dng"],
  ["mpeg", "mpg"],
  ["otherImage", ""],
  ["otherVideo", ""],
  ["otherAudio", ""],
  ["unknown", ""],
]);

/** The usual file extension of a format; empty for the catch-all formats. */
export function usualExtension(format: FileFormat): string {
  return EXTENSION_EXCEPTIONS.get(format) ?? format;
}

/** A fresh copy of the front end's default recipe; every optional field absent. */
export function defaultRecipe(): Recipe {
  return {
    quality: { mode: "smart" },
    image: { format: "keep", animated: "keep", metadata: "keep" },
    video: { format: "keep", codec: "auto", audio: "auto", hardware: false },
    audio: { format: "keep" },
    document: {},
    output: { mode: "replace", suffix: "-quill", keepDates: true },
  };
}

const CONTAINER_CODECS = new Map<string, readonly string[]>([
  ["mp4", ["h264", "hevc", "av1"]],
  ["mov", ["h264", "hevc"]],
  ["mkv", ["h264", "hevc", "av1", "vp9"]],
  ["webm", ["vp9", "av1"]],
]);

/** Whether a video codec fits a container; no codec fits any other container. */
export function codecFitsContainer(container: string, codec: string): boolean {
  return CONTAINER_CODECS.get(container)?.includes(codec) ?? false;
}
