// ffprobe over one video or sound file, turned into MediaInfo and the facts the probe uses to
// accept the file. The JSON value readers are shared with the media engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/item.h"
#include "base/error.h"
#include "tools/tool_context.h"

namespace qm {

struct MediaProbe {
  MediaInfo info;
  std::optional<std::uint32_t> probe_score;  // the format section's "probe_score"
  bool has_video = false;  // a video stream other than cover art
  bool has_audio = false;
  bool usable = false;  // the main stream has a codec and its basic parameters
};

// A stalled ffprobe must not block adding files: the run is cancelled after this long.
inline constexpr std::chrono::milliseconds kMediaProbeTimeout{60000};

// Runs "ffprobe -v error -print_format json -show_format -show_streams <path>". Errors: those of
// run_tool unchanged ("engine_missing", "engine_run", "engine_failed", the path check's), or
// "engine_failed" "ffprobe json: {parser text}". After `timeout` the run is cancelled and the
// answer is "engine_failed" "ffprobe {path}: no answer within {n} s", with *timed_out set.
Expected<MediaProbe> probe_media_item(const ToolContext& ctx, std::string_view path,
                                      std::chrono::milliseconds timeout = kMediaProbeTimeout,
                                      bool* timed_out = nullptr);

// The pure half: ffprobe's JSON text to a MediaProbe, or "engine_failed" "ffprobe json: {}".
Expected<MediaProbe> parse_ffprobe_report(std::string_view text);
MediaProbe media_probe_from_json(const nlohmann::json& report);

// A JSON string (trimmed) or number read as a decimal float; only finite values.
std::optional<double> json_float_field(const nlohmann::json& v);
// A JSON string (trimmed, optional leading "+") or number of decimal digits; overflow is none.
std::optional<std::uint64_t> json_int_field(const nlohmann::json& v);
std::optional<std::uint32_t> json_int_field32(const nlohmann::json& v);
// "num/den" (or "num") as a JSON string, both finite and > 0; rounded to 3 decimals, halves away
// from zero.
std::optional<double> parse_rational(const nlohmann::json& v);
// "bits_per_raw_sample" when present and not 0, else 12/10/8 from "pix_fmt".
std::optional<std::uint32_t> stream_bit_depth(const nlohmann::json& stream);

}  // namespace qm
