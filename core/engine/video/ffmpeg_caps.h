// The encoders and filters the located ffmpeg has, cached per ffmpeg file for the whole process,
// and the choice of a video encoder for a codec.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/cancel_token.h"
#include "tools/tool_context.h"

namespace qm::media {

// Built once from ffmpeg's own listings and never changed; shared by the jobs of an engine.
struct FfmpegCaps {
  std::set<std::string> encoders;  // e.g. "libx264", "aac"
  std::set<std::string> filters;   // e.g. "zscale", "tonemap"
};

using SharedCaps = std::shared_ptr<const FfmpegCaps>;

// One ffmpeg file: its located path and the status of the file it leads to (device, inode, size,
// modification time in nanoseconds), so a replaced program is asked again.
using CapsKey = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>;

// The records of the ffmpeg files met. One query per file at a time: a second caller waits for
// it (its own stop still ends the wait); a failed or stopped query caches nothing.
struct CapsCache {
  std::mutex mu;
  std::condition_variable settled;  // a query ended
  std::map<CapsKey, SharedCaps> caps;
  std::set<CapsKey> asking;
};

// The cache every media engine of the process shares.
CapsCache& process_caps_cache();

// The cached record, or runs "ffmpeg -hide_banner -encoders" then "-filters" (registered in
// tools.children, ended by `cancel`, ticking tools.tick) and caches their names. A caller waiting for another's
// query ticks tools.tick every kToolTickPeriod. Errors: the runner's ("engine_missing",
// "engine_run", "engine_failed", "cancelled"); a cancelled query caches nothing.
Expected<SharedCaps> ffmpeg_caps(CapsCache& cache, const ToolContext& tools,
                                 const CancelToken& cancel);

// The cached record of the ffmpeg `tools` locates, or null; runs nothing.
SharedCaps cached_ffmpeg_caps(CapsCache& cache, const ToolContext& tools);

enum class VideoEncoder {
  libx264,
  libx265,
  libsvtav1,
  libvpx_vp9,
  hevc_videotoolbox,
  h264_videotoolbox,
};

// The ffmpeg encoder name ("libvpx-vp9" for libvpx_vp9).
std::string_view encoder_name(VideoEncoder e);

// The first present candidate for the codec text ("av1", "vp9", "hevc", "h264"): HDR H.264 is
// served by HEVC encoders and HDR VP9 by SVT-AV1; `hardware` puts VideoToolbox first. Error:
// "engine_missing" "the bundled ffmpeg has no encoder for {codec}".
Expected<VideoEncoder> pick_video_encoder(std::string_view codec, bool hardware, bool hdr,
                                          const std::set<std::string>& encoders);

}  // namespace qm::media
