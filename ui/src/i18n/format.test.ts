import { describe, expect, it } from "vitest";
import {
  codecLabel, dimensionsText, durationText, etaText, formatLabel, homeShort, itemFacts, middleEllipsis,
  progressPercent, savedPercent, savedPercentText, sizeParts, sizeText, targetLabel, videoHeightLabel,
} from "./format";

describe("sizes", () => {
  it.each([
    [0, "0 B"], [-5, "0 B"], [999, "999 B"], [1000, "1 KB"], [1536, "2 KB"], [999499, "999 KB"],
    [999500, "1.0 MB"], [3400000, "3.4 MB"], [999949999, "999.9 MB"], [999950000, "1.00 GB"],
    [1234567890, "1.23 GB"], [999995000000, "1.00 TB"], [5e15, "5000.00 TB"],
    [1_005_000_000, "1.01 GB"], [1_050_000, "1.1 MB"], [2_500, "3 KB"], [Infinity, "0 B"], [NaN, "0 B"],
  ])("%s bytes is %s", (bytes, expected) => {
    expect(sizeText(bytes)).toBe(expected);
  });

  it("keeps value and unit apart", () => {
    expect(sizeParts(1500000)).toEqual({ value: "1.5", unit: "MB" });
  });
});

describe("percentages", () => {
  it.each([
    [1000, 580, 42, "\u221242%"],
    [100, 105, -5, "+5%"],
    [100, 100, 0, "0%"],
    [0, 100, 0, "0%"],
    [200, 1, 100, "\u2212100%"],
    [100, NaN, 0, "0%"],
    [Infinity, 5, 0, "0%"],
  ])("%s to %s saves %s (%s)", (before, after, p, textValue) => {
    expect(savedPercent(before, after)).toBe(p);
    expect(savedPercentText(before, after)).toBe(textValue);
  });

  it.each([
    [0.999, "99%"], [0.29, "29%"], [1.5, "100%"], [-1, "0%"], [NaN, "0%"], [1, "100%"], [0.99999999999, "99%"], [0.57, "57%"],
  ])("progress %s is %s", (fraction, expected) => {
    expect(progressPercent(fraction)).toBe(expected);
  });
});

describe("durations", () => {
  it.each([
    [0, "0:00"], [-400, "0:00"], [59999, "1:00"], [65000, "1:05"], [3599499, "59:59"], [3725000, "1:02:05"],
  ])("%s ms is %s", (ms, expected) => {
    expect(durationText(ms)).toBe(expected);
  });

  it.each([
    [59999, "under a minute left"], [60000, "1 min left"], [61000, "2 min left"],
    [3540001, "1 h 0 min left"], [3600000, "1 h 0 min left"], [3660001, "1 h 2 min left"],
  ])("eta of %s ms is %s", (ms, expected) => {
    expect(etaText("en", ms)).toBe(expected);
  });
});

describe("labels", () => {
  it("writes dimensions and height labels", () => {
    expect(dimensionsText(1920, 1080)).toBe("1920 \u00d7 1080");
    expect(videoHeightLabel(1920, 1080)).toBe("1080p");
    expect(videoHeightLabel(1080, 1920)).toBe("1080p");
    expect(videoHeightLabel(undefined, 720)).toBe("720p");
    expect(videoHeightLabel()).toBeNull();
  });

  it.each([
    ["/Users/ann/Pictures/a.jpg", "~/Pictures/a.jpg"],
    ["/Users/ann", "~"],
    ["/home/ann/x", "~/x"],
    ["/Volumes/Users/ann", "/Volumes/Users/ann"],
  ])("shortens %s to %s", (path, expected) => {
    expect(homeShort(path)).toBe(expected);
  });

  it.each([
    ["abcdef", 6, "abcdef"], ["abcdefgh", 6, "abc…gh"], ["abcdefgh", 1, "…"], ["abcdefgh", 2, "a…"],
    ["目录目录目录目录", 5, "目录…目录"],
  ])("cuts %s to %s characters: %s", (value, n, expected) => {
    expect(middleEllipsis(value, n)).toBe(expected);
  });

  it.each([
    ["jpeg", "jpg", "JPEG"], ["3gp", "3gp", "3GP"], ["otherImage", "jp2", "JP2"], ["unknown", "", ""],
  ])("format %s (.%s) reads %s", (format, ext, expected) => {
    expect(formatLabel(format, ext)).toBe(expected);
  });

  it.each([["H264", "H.264"], ["h265", "HEVC"], ["mpeg2video", "MPEG-2"], ["theora", "THEORA"]])(
    "codec %s reads %s",
    (codec, expected) => expect(codecLabel(codec)).toBe(expected),
  );

  it("names a new codec in the same container, else the target format", () => {
    const video = { kind: "video" as const, format: "mp4" as const, info: { codec: "h264" } };
    const plan = { engine: "video", targetFormat: "mp4" as const, targetExt: "mp4" };
    expect(targetLabel(video, { ...plan, targetCodec: "hevc" })).toBe("HEVC");
    expect(targetLabel(video, { ...plan, targetCodec: "H264" })).toBe("MP4");
    expect(targetLabel(video, { ...plan, targetFormat: "mkv", targetExt: "mkv", targetCodec: "hevc" })).toBe("MKV");
  });

  it("lists the facts of each kind", () => {
    expect(itemFacts({ kind: "image", format: "png", ext: "png", info: { width: 10, height: 20 } })).toEqual(["PNG", "10 \u00d7 20"]);
    expect(itemFacts({ kind: "video", format: "mov", ext: "mov", info: { codec: "hevc", durationMs: 65000, width: 3840, height: 2160 } })).toEqual(["MOV", "HEVC", "1:05", "2160p"]);
    expect(itemFacts({ kind: "audio", format: "otherAudio", ext: "", info: {} })).toEqual([]);
  });
});
