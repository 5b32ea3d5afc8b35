// The audio engine's compress: one item to one audio file with a single ffmpeg run, verified.
#pragma once

#include <optional>
#include <string_view>

#include "base/cancel_token.h"
#include "base/error.h"
#include "engine/video/ffmpeg_caps.h"
#include "engine/video/media_probe.h"
#include "engine/video/run_ffmpeg.h"
#include "jobs/job_context.h"
#include "jobs/engine.h"
#include "tools/tool_context.h"

namespace qm::media {

// Re-encodes or converts an audio item, or extracts the main audio stream of a video item
// (copying it when the codec can stay).
EngineOutcome audio_compress(const JobContext& job, CapsCache& caps);

// True for ffprobe's format names of raw elementary streams (ADTS AAC, MP3, AC-3, ...), whose
// duration ffprobe estimates from the bit rate.
bool is_elementary_stream(std::string_view format_name);

// The duration in seconds of stream `index` as ffmpeg decodes it to nowhere ("-f null"), from its
// last progress block; none when the run reports no time. `estimate` scales the progress.
StopOr<std::optional<double>> decoded_duration(const ToolContext& tools, const CancelToken& cancel,
                                               std::string_view path, std::uint64_t index,
                                               double estimate, ProgressSink sink);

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
