// The one way the media engine runs ffmpeg: progress read from "-progress pipe:1", the job's
// cancel token, and stops (model/stop.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_token.h"
#include "base/error.h"
#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_progress.h"
#include "model/stop.h"
#include "tools/run_tool.h"
#include "tools/tool_context.h"

namespace qm::media {

struct FfmpegRunStats {
  FfmpegProgress last;  // the last complete progress block
  std::optional<std::chrono::milliseconds> elapsed;
  // From the last block before the end to the run's end: the encoder's drain, which ffmpeg
  // reports nothing of (unset when no such block came).
  std::optional<std::chrono::milliseconds> quiet_end;
  ToolUsage usage{};  // the processors ffmpeg kept busy
};

// `text` without the addresses ffmpeg puts in its log prefixes: "[matroska,webm @ 0x5556c0]"
// becomes "[matroska,webm]".
std::string without_pointer_addresses(std::string_view text);

// Runs ffmpeg once with the complete `args` (common arguments first). `paths` are the run's input
// and output files (1 to 3), checked against the allowed folders. Each closed progress block
// reaches `sink` as a fraction of `duration_s`. A failure's text is without pointer addresses. A token already set stops before ffmpeg starts.
// `on_data` takes what ffmpeg writes to "pipe:3" (raw frames). `frames`, when set, holds the
// fraction at most at the video frames written so far over it, `held_frames` (the encoder's
// look-ahead) taken off both, and `work`, when set, maps that share of the media to the share
// of the run's work (ProgressReader). When `output` is given, its size on disk shows how far
// the encoder's drain of its last `drain_frames` has got (ProgressReader::output_bytes).
// `frames_at`, when set, reads the output time's share as the share of the frames before it
// (ProgressReader::frames_at).
StopOr<FfmpegRunStats> run_ffmpeg(const ToolContext& tools, const CancelToken& cancel,
                                  const Args& args, const std::vector<std::string>& paths,
                                  ProgressSink sink, double duration_s,
                                  const ToolDataSink& on_data = {},
                                  std::optional<double> frames = std::nullopt,
                                  double held_frames = 0, ProgressMap work = {},
                                  const std::filesystem::path& output = {},
                                  double drain_frames = 0, ProgressMap frames_at = {});

}  // namespace qm::media
