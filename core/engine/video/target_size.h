// The target-size route: the byte budget split between audio and video, the largest resolution
// the video rate can carry, up to three bit-rate attempts corrected from their real sizes, the
// largest that fits kept, and a VMAF score of it when libvmaf is usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/video/ffmpeg_caps.h"
#include "engine/video/media_engines.h"
#include "jobs/engine.h"

namespace qm::media {

// The most bit-rate attempts one target-size job encodes.
inline constexpr int kTargetSizeAttempts = 3;

// The share of the target left for the streams once the container has taken its own.
inline constexpr double kStreamShare = 0.96;

// "512 KB", "2.9 MB", "1.25 GB" (decimal units).
std::string size_text(std::uint64_t bytes);

// The audio allowance per channel pair for a whole budget in kb/s: 64, 96 or 128.
std::uint32_t audio_tier_kbps(double budget_kbps);

// Minimum bits per pixel of a codec family: h264 0.045, hevc 0.03, av1 0.025, vp9 0.03, else 0.04.
double min_bits_per_pixel(std::string_view codec);

// The first short side (the source's, then the ladder 2160 … 360 below it) whose even size
// gives `video_bps` ÷ (rate × width × height) at least `min_bpp`; none when no side does.
std::optional<std::uint32_t> pick_short_side(double video_bps, double rate, std::uint32_t width,
                                             std::uint32_t height, double min_bpp);

// The decision after one attempt.
struct AttemptStep {
  bool best = false;   // the attempt becomes the best one
  bool again = false;  // another attempt follows
  double next_rate = 0;  // the video rate of that attempt (b/s)
};
AttemptStep attempt_step(int attempt, std::uint64_t size, std::uint64_t target, double video_bps,
                         std::optional<double> source_bps, std::optional<std::uint64_t> best_size);

// "target_unreachable": "{target} is out of reach: at 360p this clip needs at least {needed}"
// and, when an attempt ran, "; the smallest attempt was {size}".
CoreError target_unreachable_error(VideoEncoder enc, std::uint32_t width, std::uint32_t height,
                                   double rate, double duration, bool audio_empty,
                                   std::uint64_t target_bytes, bool attempted,
                                   std::uint64_t smallest);

EngineOutcome encode_to_target_size(const MediaRoute& route, std::uint64_t target_bytes);

}  // namespace qm::media
