// The blocks of every ffmpeg command line of the media engine: the common leading arguments, the
// video encoder block, the keyframe, audio, subtitle and container blocks, the output filter
// chain, and the tables the routes consult. Builders append in order and never reorder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "engine/video/ffmpeg_caps.h"
#include "engine/video/media_probe.h"
#include "model/item.h"
#include "model/plan.h"

namespace qm::media {

using Args = std::vector<std::string>;

void extend_strings(Args& args, std::initializer_list<std::string_view> texts);
void push_arg(Args& args, std::string_view text);
void push_flag_value(Args& args, std::string_view flag, std::string value);
void push_arg_pair(Args& args, std::string_view a, std::string_view b);
void append(Args& args, const Args& more);

// Filters joined with "," into one filter chain.
std::string join_filters(const std::vector<std::string>& filters);

// A value inside a "key=value:key=value" option list: a backslash before ":", "=", "'", '"'
// and "\\". Other bytes are copied.
std::string escape_option_value(std::string_view text);

// "-hide_banner -nostdin -y -nostats -loglevel error -progress pipe:1", first in every run.
void push_common_args(Args& args);

// A quality value: the integer within 1e-9 of a whole number ("23"), else shortest ("31.5").
std::string quality_text(double v);

struct QualityRate {
  double value;  // CRF, or VideoToolbox's constant quality
};
struct BitRate {
  std::uint32_t kbps = 0;
  struct Pass {
    std::uint8_t number = 1;  // 1 or 2
    std::filesystem::path log_path;
  };
  std::optional<Pass> pass;
};
using RateControl = std::variant<QualityRate, BitRate>;

// "-c:v", preset, rate control, fixed arguments, the encoder's threads (the job's processor share:
// x264's frame threads as x264_frame_threads gives them, libvpx's threads, x265's pool and
// SVT-AV1's processors), x265/SVT-AV1 parameters, the hvc1 tag for HEVC into mp4, mov or m4a,
// then the source's colour tags.
Args build_encoder_args(VideoEncoder enc, const RateControl& rate, const MediaStream& source,
                        FileFormat out);

// "-g 250" for the VideoToolbox encoders, nothing otherwise.
Args keyframe_args(VideoEncoder enc);

// "-enc_time_base:v -1": the encoder keeps the demuxer's time base, so a variable frame rate keeps
// its frame times; for libx264, libx265 and libvpx-vp9. SVT-AV1 reads the time base as the frame
// rate and the VideoToolbox encoders take their own, so nothing for those.
Args source_time_base_args(VideoEncoder enc);

// "h264", "hevc", "av1" or "vp9".
std::string_view encoder_codec_name(VideoEncoder enc);

struct AudioTrackPlan {
  std::uint64_t stream_index = 0;  // in the input
  enum class Mode { copy, encode } mode = Mode::copy;
  std::uint32_t kbps = 0;
  std::string encoder;
  bool set_sample_rate = false;
  std::uint32_t sample_rate = 0;
};

// "-an" with no tracks; else the maps, then each output track's codec block.
Args audio_map_args(const std::vector<AudioTrackPlan>& tracks, unsigned input);

// The subtitle block and the number of streams it maps: text subtitles become mov_text in mp4
// and mov and WebVTT in webm; mkv copies every stream but mov_text and raw text, which become
// SubRip; other containers take none.
std::pair<Args, std::uint64_t> subtitle_map_args(const std::vector<SubtitleStream>& subs,
                                                 FileFormat out, unsigned input);

// How many of the streams subtitle_map_args leaves out (the output cannot hold them).
std::uint64_t subtitles_dropped(const std::vector<SubtitleStream>& subs, FileFormat out);

// The muxer of an output format, or none.
std::optional<std::string_view> muxer_name(FileFormat f);
// The muxer of the plan's target format; "unsupported" "cannot write {format} video" otherwise.
Expected<std::string> container_name(const Plan& plan);

// "-map_metadata", "-map_chapters", passthrough frame timing, the muxing queue, the mp4/mov
// flags and cleared brand tags, then "-f" and the muxer.
Args output_tail_args(FileFormat out, unsigned input, std::string_view muxer);

// Whether the container takes the audio codec (ffprobe name) as it is.
bool container_accepts_audio(FileFormat out, std::string_view codec);

// Whether the encoder, in the pixel format it writes, takes a picture with an odd side:
// libvpx-vp9 does; the 4:2:0 encoders x264, x265, SVT-AV1 (Debian's 1.4) and VideoToolbox do not.
bool takes_odd_sides(VideoEncoder enc);
// The pixel format libvpx-vp9, the encoder that takes odd sides, writes.
inline constexpr std::string_view kOddSidesPixFmt = "yuv420p";

// About how many frames the encoder, as we run it, still holds when its input ends (its
// look-ahead, B-frames and frame threads, the last by the job's processor share), which
// it encodes while ffmpeg reports no progress.
double encoder_delay_frames(VideoEncoder enc);
// The frames the encoder holds when its input ends, all of them (x264's: its look-ahead,
// B-frames and frame threads; encoder_delay_frames counts 0.7 of them).
double encoder_held_frames(VideoEncoder enc);
// The frame threads x264 runs with `processors` usable: 1.5 a processor, at least one.
long x264_frame_threads(long processors);

// `args` with `processors` threads for ffmpeg's filters and for the decoder of every input
// ("-threads" before each "-i").
Args with_thread_options(const Args& args, unsigned processors);

struct OutputFilters {
  bool fps_capped = false;
  double fps = 0;  // the rate written into the "fps" filter
  std::vector<std::string> filters;  // size, rate, colour
  std::uint32_t width = 0, height = 0;  // the output size
  // The "crop" filter that took an odd side to even (the output's picture is the source's
  // top-left part): a comparison crops the source the same way.
  std::optional<std::string> crop;
};

// The filters that cap the smaller side at `max_height` (or crop an odd size to even when
// `odd_sides` is false), cap the frame rate at `max_fps` and restate the source's colour
// parameters; a kept odd size whose source is not 4:2:0 is then taken to kOddSidesPixFmt at the
// even size, its last column and row repeated, and cropped back (no chroma resampling at an odd
// ratio). `width` and `height` are the displayed size.
OutputFilters build_output_filters(const MediaStream& source, std::uint32_t width,
                                   std::uint32_t height, std::optional<std::uint32_t> max_height,
                                   std::optional<double> max_fps, bool odd_sides = false);

// The filters a comparison puts on the source before the rate is matched: the crop of `o`, or
// nothing; then "fps=" when `o` caps the rate. None when neither applies.
std::optional<std::string> reference_filters(const OutputFilters& o);

}  // namespace qm::media
