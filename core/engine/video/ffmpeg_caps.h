// The encoders and filters the located ffmpeg has, cached per engine object, and the choice of a
// video encoder for a codec.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

// One per engine object. The mutex is held through the whole query, so a second caller waits
// and then finds the record; a failed query caches nothing.
struct CapsCache {
  std::mutex mu;
  SharedCaps caps;
};

// The cached record, or runs engine_version for "ffmpeg" (its runs registered in tools.children,
// ended by `cancel`) and caches its names. Errors: the runner's ("engine_missing", "engine_run",
// "engine_failed", "cancelled"); a cancelled query caches nothing.
Expected<SharedCaps> ffmpeg_caps(CapsCache& cache, const ToolContext& tools,
                                 const CancelToken& cancel);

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
