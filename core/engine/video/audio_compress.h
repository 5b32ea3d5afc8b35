// The audio engine's compress: one item to one audio file with a single ffmpeg run, verified.
#pragma once

#include <optional>
#include <string_view>

#include "base/cancel_token.h"
#include "base/error.h"
#include "engine/video/ffmpeg_caps.h"
#include "engine/video/media_probe.h"
#include "jobs/job_context.h"
#include "quillmark/engine.h"
#include "tools/tool_context.h"

namespace qm::media {

// Re-encodes or converts an audio item, or extracts the main audio stream of a video item
// (copying it when the codec can stay).
EngineOutcome audio_compress(const JobContext& job, CapsCache& caps);

// The end in seconds of stream `index`, from a packet listing of its last 30 s before
// `container_duration`: the latest pts_time + duration_time. For streams that report no duration
// of their own (Matroska writes only a tag, and not always). None when no packet has a time;
// ffprobe's errors come back as they are.
Expected<std::optional<double>> stream_end_from_packets(const ToolContext& tools,
                                                        std::string_view path,
                                                        std::uint64_t index,
                                                        double container_duration,
                                                        const CancelToken& cancel);

}  // namespace qm::media
