// An animated GIF turned into a lossless intermediate the video routes can read: every frame at
// its own time, the last frame held, flattened over white, capped and padded to even sizes, and
// tagged BT.709 limited range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/video/ffmpeg_progress.h"
#include "engine/video/media_probe.h"
#include "engine/video/run_ffmpeg.h"
#include "tools/tool_context.h"

namespace qm::media {

struct PacketTiming {
  double pts = 0;
  double duration = 0;  // 0 when the packet has none
};

// The filter text for the GIF's packets, stream and size cap.
std::string animation_filter_text(const std::vector<PacketTiming>& packets,
                                  const MediaStream& stream, std::optional<std::uint32_t> max_edge);

// True when the frame intervals (sorted pts differences, then the last duration) differ by more
// than 1 ms.
bool irregular_cadence(const std::vector<PacketTiming>& packets);

// Scans the input's packets, writes `output` (FFV1 in Matroska) and returns the irregular-cadence
// flag. `progress` takes the encode's fraction (the caller maps it onto stage 0, 0..0.03).
StopOr<bool> build_animation_filter(const ToolContext& tools, const CancelToken& cancel,
                                    const std::filesystem::path& input, const MediaStream& stream,
                                    std::optional<std::uint32_t> max_edge,
                                    const std::filesystem::path& output, double duration_s,
                                    ProgressSink progress);

}  // namespace qm::media
