// ffprobe over one video or sound file: the one runner, the one reading of its report
// (`MediaProbe`: the container, the primary video stream with its colour and HDR side data, the
// audio and subtitle streams, the cover art, and the item's MediaInfo and acceptance facts) and
// the JSON value readers the media engine shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel_token.h"
#include "base/error.h"
#include "model/item.h"
#include "tools/line_child.h"
#include "tools/tool_context.h"

namespace qm {

struct ToolDeadline;

struct MasteringDisplay {
  // Chromaticity coordinates as fractions (x, y).
  std::pair<double, double> red, green, blue, white_point;
  double max_luminance = 0;  // cd/m²
  double min_luminance = 0;  // cd/m²

  bool operator==(const MasteringDisplay&) const = default;
};

struct ContentLight {
  std::uint32_t max_content = 0;  // cd/m²
  std::uint32_t max_average = 0;  // cd/m²

  bool operator==(const ContentLight&) const = default;
};

struct DolbyVisionConfig {
  std::uint32_t profile = 0;
  std::uint32_t level = 0;
  std::uint32_t bl_signal_compatibility_id = 0;

  bool operator==(const DolbyVisionConfig&) const = default;
};

// The primary video stream.
struct MediaStream {
  std::uint64_t index = 0;
  std::string codec_name;
  std::optional<std::string> profile;
  std::optional<std::string> codec_tag;  // codec_tag_string, absent for "[..]" byte forms
  std::optional<std::string> pix_fmt;
  std::optional<std::string> color_primaries, color_transfer, color_space, color_range;
  std::uint32_t width = 0, height = 0;  // coded size
  std::uint32_t bit_depth = 8;
  std::optional<double> avg_frame_rate, r_frame_rate;
  bool vfr = false;  // both rates known and |avg − r| / r > 0.01
  std::optional<std::uint64_t> nb_frames;  // never 0
  std::optional<std::uint64_t> bit_rate;
  std::optional<double> duration;  // seconds, above 0
  std::optional<MasteringDisplay> mastering_display;
  std::optional<ContentLight> content_light;
  std::optional<DolbyVisionConfig> dolby_vision;
  std::uint32_t rotation = 0;  // degrees 0..359 from the display matrix

  bool operator==(const MediaStream&) const = default;
};

struct AudioStream {
  std::uint64_t index = 0;
  std::string codec_name;
  std::optional<std::string> profile;
  std::uint32_t channels = 2;
  std::optional<std::string> channel_layout;
  std::uint32_t sample_rate = 48000;
  std::optional<std::string> sample_fmt;
  std::optional<std::uint32_t> bit_depth;
  std::optional<std::uint64_t> bit_rate;
  std::optional<std::string> language;  // never "und"
  std::optional<std::string> title;
  std::optional<double> duration;  // seconds, above 0
  bool is_default = false;

  bool operator==(const AudioStream&) const = default;
};

struct SubtitleStream {
  std::string codec_name;
  std::uint64_t index = 0;

  bool operator==(const SubtitleStream&) const = default;
};

// An attached picture.
struct CoverArt {
  std::string codec_name;
  std::uint64_t index = 0;

  bool operator==(const CoverArt&) const = default;
};

// One ffprobe "-show_format -show_streams" report as the item probe and the media engines read it.
struct MediaProbe {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> bit_rate;  // bits per second
  std::optional<MediaStream> video;
  std::string format_name;  // as ffprobe writes it, a comma-separated list
  std::vector<AudioStream> audio;
  std::vector<SubtitleStream> subtitles;
  std::optional<CoverArt> cover;
  std::optional<std::string> creation_time;
  double duration = 0;  // container duration in seconds; 0 when unknown
  std::uint64_t stream_count = 0;

  // The item's summary: MediaInfo and the facts that decide whether the file is accepted.
  MediaInfo info;
  std::optional<std::uint32_t> probe_score;  // the format section's "probe_score"
  bool has_video = false;  // a video stream other than cover art
  bool has_audio = false;
  bool usable = false;  // the main stream has a codec and its basic parameters

  bool operator==(const MediaProbe&) const = default;
};

// The frame a media job may decode and encode. Over the picture cap (kMaxWorkPixels, width ×
// height): "engine_failed", "video too large to process (W×H; the limit is 120 megapixels)". A
// side beyond what the encoder of `target_codec` takes, at the size it would be given (the shorter
// side brought down to `max_height`): "engine_failed", "video too large for the {codec} encoder
// (W×H; its limit is W×H)". An empty codec (nothing re-encoded) checks the cap alone.
Status check_media_frame_size(const MediaStream& video, std::string_view target_codec,
                              std::optional<std::uint32_t> max_height = std::nullopt);

// A stalled ffprobe must not block adding files: the run is cancelled after this long.
inline constexpr std::chrono::milliseconds kMediaProbeTimeout{60000};

// Runs ffprobe "-v error -print_format json <extra...> <path>" with the path checked against the
// allowed folders, and parses its whole standard output as one JSON value. Errors: run_tool's
// ("engine_missing", "engine_run", "engine_failed", "cancelled", the path check's), or
// "engine_failed" "ffprobe json: {parser text}". `deadline`, when given, ends a run that takes
// longer (its `expired` is then set).
Expected<nlohmann::json> run_ffprobe_json(const ToolContext& tools, std::string_view path,
                                          const std::vector<std::string>& extra,
                                          const CancelToken& cancel,
                                          ToolDeadline* deadline = nullptr);

// The "-show_format -show_streams" report, with the decoders capped at kMaxWorkPixels a frame
// ("-max_pixels") so that a huge frame is never decoded; a video stream left at width or height 0 takes its
// sizes from a second run that opens no decoder ("-nofind_stream_info"). Errors: those of
// run_ffprobe_json.
Expected<nlohmann::json> run_stream_report(const ToolContext& tools, std::string_view path,
                                           const CancelToken& cancel,
                                           ToolDeadline* deadline = nullptr);

// The packets' own span, in seconds from the first packet read to the latest end of one (time
// plus duration): the video stream's and all streams'. None where no packet had a time.
struct PacketSpan {
  std::optional<double> video, all;
};
// A declared duration this many times the packets' span, or this many times shorter, is false.
inline constexpr double kDurationDisagreement = 2.0;
// The packets' listing of a span run: "-show_entries packet=stream_index,pts_time,duration_time"
// over the first packet, then from a seek past any end (back to the last keyframe before it) to
// the end: the whole file only where a stream holds one keyframe or the format has no index.
inline constexpr std::string_view kSpanEntries = "packet=stream_index,pts_time,duration_time";
inline constexpr std::string_view kSpanIntervals = "%+#1,999999999";
// The span from such a listing ("packets" with "stream_index", "pts_time" and "duration_time").
PacketSpan packet_span(const nlohmann::json& listing, std::uint64_t video_index);
// Whether a video's stated durations are in doubt: the container's unknown, or the container's,
// the video stream's and its stated frames over its rate not all within kDurationDisagreement of
// one another. Only then are the packets asked.
bool duration_in_doubt(const MediaProbe& probe);
// Replaces the video stream's duration, and the container's (and the item's), with the packets'
// span where either is unknown (0) or disagrees with it by more than kDurationDisagreement.
void settle_durations(MediaProbe& probe, const PacketSpan& span);
// When duration_in_doubt, the span run by ffprobe, then settle_durations. Best effort: a failed
// run (a format that cannot seek) leaves the probe as it was; a cancel, or `deadline` passing,
// returns the error.
Status settle_declared_duration(const ToolContext& tools, std::string_view path,
                                MediaProbe& probe, const CancelToken& cancel,
                                ToolDeadline* deadline = nullptr);

// The item probe's media child: run_stream_report's report from one program kept running for many
// files (ffprobe loads some two hundred libraries for each run). Found like the tools
// (locate_tool) and used only where ffprobe is found too, so that a missing ffprobe still reads
// "engine_missing"; without it the report comes from ffprobe. The child runs the demuxers and
// decoders apart from this process; a file that brings it down or runs out of time ends it, and
// the next file starts another. Use from one thread only.
inline constexpr std::string_view kMediaProbeChildName = "quillmark-media-probe";

class MediaProbeChild {
 public:
  explicit MediaProbeChild(const ToolContext& ctx);
  // The child program at `program`, wherever the locator looks (tests).
  MediaProbeChild(const ToolContext& ctx, std::filesystem::path program);

  // run_stream_report's answer. From the child: the path check's error, "cancelled",
  // "engine_failed" "{child}: no answer within {n} s" with deadline->expired set,
  // "engine_failed" "{child}: {its error}" where ffprobe would have failed, or "{child}: {wait
  // status}" when it ended without an answer.
  Expected<nlohmann::json> stream_report(std::string_view path, const CancelToken& cancel,
                                         ToolDeadline* deadline);
  // Whether reports come from the child.
  bool uses_child() const { return child_.has_value(); }
  // The child processes started so far.
  std::uint64_t child_starts() const { return child_ ? child_->starts() : 0; }

 private:
  const ToolContext& ctx_;
  std::optional<LineChild> child_;
};

// run_stream_report's report as a MediaProbe, its durations settled by the packets' span (the
// child's listing, else settle_declared_duration's run), killed once
// `cancel` is set ("cancelled"). Errors: those of run_ffprobe_json. After `timeout` the run is
// cancelled and the answer is "engine_failed" "ffprobe {path}: no answer within {n} s", with
// *timed_out set. With `child`, the report comes through it.
Expected<MediaProbe> probe_media_item(const ToolContext& ctx, std::string_view path,
                                      const CancelToken& cancel,
                                      std::chrono::milliseconds timeout = kMediaProbeTimeout,
                                      bool* timed_out = nullptr, MediaProbeChild* child = nullptr);

// The pure half: ffprobe's JSON text to a MediaProbe, or "engine_failed" "ffprobe json: {}".
Expected<MediaProbe> parse_ffprobe_report(std::string_view text);
// One "-show_format -show_streams" report: the streams (read_media_streams) and the item's
// summary.
MediaProbe media_probe_from_json(const nlohmann::json& report);
// The container and stream records of a report, into `probe`.
void read_media_streams(const nlohmann::json& report, MediaProbe& probe);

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

// Fills the stream's HDR side data from a "side_data_list" value; anything but a list is ignored.
void read_hdr_side_data(const nlohmann::json& list, MediaStream& stream);

// Dolby Vision, or a transfer of exactly "smpte2084" (PQ) or "arib-std-b67" (HLG).
bool is_hdr_video(const MediaStream& stream);

// The member `name` of a JSON object; null when absent or `obj` is no object.
const nlohmann::json* json_member(const nlohmann::json& obj, std::string_view name);

// A JSON string, trimmed; none when empty or "N/A", "unknown" or "unspecified".
std::optional<std::string> json_text_field(const nlohmann::json& v);

// The stream's tag `key` through json_text_field, else the same key in ASCII upper case.
std::optional<std::string> stream_tag(const nlohmann::json& stream, std::string_view key);

// A Matroska "DURATION" tag, "H:MM:SS.fffffffff", in seconds; none unless it reads and is above 0.
std::optional<double> parse_tag_duration(std::string_view text);

}  // namespace qm
