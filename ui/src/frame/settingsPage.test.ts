import { describe, expect, it } from "vitest";
import { enginesLine } from "./SettingsPage";

describe("engines line", () => {
  const entry = (name: string, ok: boolean, version: string | null) => ({ name, ok, path: null, version, encoders: [], filters: [], error: null });
  it("lists ffmpeg, pngquant and gifsicle in order, missing ones named", () => {
    const missing = (name: string) => `${name} missing`;
    expect(enginesLine(null, missing)).toBe("");
    expect(enginesLine([entry("pngquant", true, null), entry("ffmpeg", true, "5.1.6")], missing)).toBe("ffmpeg 5.1.6 · pngquant missing");
  });
});
