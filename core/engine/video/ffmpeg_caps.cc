#include "engine/video/ffmpeg_caps.h"

#include <vector>

#include "tools/engine_version.h"

namespace qm::media {

Expected<SharedCaps> ffmpeg_caps(CapsCache& cache, const ToolContext& tools,
                                 const CancelToken& cancel) {
  std::lock_guard lock(cache.mu);  // released on every way out, exceptions too
  if (cache.caps) return cache.caps;
  auto info = engine_version(tools, "ffmpeg", cancel);
  if (!info.ok()) return run_error_to_core_error(info.error());
  auto caps = std::make_shared<FfmpegCaps>();
  caps->encoders = name_set(info->encoders);
  caps->filters = name_set(info->filters);
  cache.caps = std::move(caps);
  return cache.caps;
}

std::string_view encoder_name(VideoEncoder e) {
  switch (e) {
    case VideoEncoder::libx264: return "libx264";
    case VideoEncoder::libx265: return "libx265";
    case VideoEncoder::libsvtav1: return "libsvtav1";
    case VideoEncoder::libvpx_vp9: return "libvpx-vp9";
    case VideoEncoder::hevc_videotoolbox: return "hevc_videotoolbox";
    case VideoEncoder::h264_videotoolbox: return "h264_videotoolbox";
  }
  return "";
}

Expected<VideoEncoder> pick_video_encoder(std::string_view codec, bool hardware, bool hdr,
                                          const std::set<std::string>& encoders) {
  using E = VideoEncoder;
  std::vector<E> candidates;
  if (codec == "av1") {
    candidates = {E::libsvtav1};
  } else if (codec == "vp9") {
    candidates = hdr ? std::vector<E>{E::libsvtav1} : std::vector<E>{E::libvpx_vp9, E::libsvtav1};
  } else if (codec == "hevc" || (codec == "h264" && hdr)) {
    candidates = hardware && codec == "hevc"
                     ? std::vector<E>{E::hevc_videotoolbox, E::libx265}
                     : std::vector<E>{E::libx265, E::hevc_videotoolbox};
  } else if (codec == "h264") {
    candidates = hardware ? std::vector<E>{E::h264_videotoolbox, E::libx264}
                          : std::vector<E>{E::libx264, E::h264_videotoolbox};
  }
  for (E e : candidates)
    if (encoders.count(std::string(encoder_name(e)))) return e;
  return core_error(ErrorCode::engine_missing,
                    "the bundled ffmpeg has no encoder for " + std::string(codec));
}

}  // namespace qm::media
