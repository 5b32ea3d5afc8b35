// What the media engines read of ffprobe's report: the container, the primary video stream with
// its colour and HDR side data, the audio and subtitle streams and the cover art. These records
// are the media engine's own; the item probe's MediaProbe (probe/media_probe.h) is a different,
// simpler record in namespace qm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel_token.h"
#include "base/error.h"
#include "tools/tool_context.h"

namespace qm::media {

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

  bool operator==(const MediaProbe&) const = default;
};

// Runs ffprobe "-v error -print_format json <extra...> <path>" with the path checked against the
// allowed folders, and parses its whole standard output as one JSON value. Errors: run_tool's
// ("engine_missing", "engine_run", "engine_failed", "cancelled", the path check's), or
// "engine_failed" "ffprobe json: {parser text}".
Expected<nlohmann::json> run_ffprobe_json(const ToolContext& tools, std::string_view path,
                                          const std::vector<std::string>& extra,
                                          const CancelToken& cancel);

// "-show_format -show_streams", then, when due, the packet count of a video stream without a
// duration and the first frame's side data of a PQ stream that lacks mastering display or content
// light. A failure of the packet count run fails the probe; the first-frame run is best effort.
Expected<MediaProbe> probe_media(const ToolContext& tools, std::string_view path,
                                 const CancelToken& cancel);

// The pure reading of one "-show_format -show_streams" report, without the follow-up runs.
MediaProbe media_probe_from_json(const nlohmann::json& report);

// True when a video stream of `probe` lacks a duration (own or container's): the packet count run
// is due.
bool needs_packet_count(const MediaProbe& probe);
// Takes the answer of the packet count run: duration = packets ÷ frame rate (30 when unknown),
// set on the video stream and the container.
void apply_packet_count(MediaProbe& probe, const nlohmann::json& answer);
// True when the video stream is PQ and lacks mastering display or content light.
bool needs_first_frame(const MediaProbe& probe);

// Fills the stream's HDR side data from a "side_data_list" value; anything but a list is ignored.
void read_hdr_side_data(const nlohmann::json& list, MediaStream& stream);

// Dolby Vision, or a transfer of exactly "smpte2084" (PQ) or "arib-std-b67" (HLG).
bool is_hdr_video(const MediaStream& stream);

// A cursor over the entries of a packet listing's "packets" list.
struct PacketCursor {
  const nlohmann::json* packets = nullptr;  // a JSON array, or null for none
  std::size_t next = 0;
};
struct PacketTime {
  double pts_time = 0;
  std::optional<double> duration_time;
};
// The next entry with a readable "pts_time" string; entries without one are passed over.
std::optional<PacketTime> next_packet_time(PacketCursor& cursor);

// A JSON string, trimmed; none when empty or "N/A", "unknown" or "unspecified".
std::optional<std::string> json_text_field(const nlohmann::json& v);

// The stream's tag `key` through json_text_field, else the same key in ASCII upper case.
std::optional<std::string> stream_tag(const nlohmann::json& stream, std::string_view key);

// A Matroska "DURATION" tag, "H:MM:SS.fffffffff", in seconds; none unless it reads and is above 0.
std::optional<double> parse_tag_duration(std::string_view text);

}  // namespace qm::media
