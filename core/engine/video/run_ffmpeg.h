// The one way the media engine runs ffmpeg: progress read from "-progress pipe:1", the job's
// cancel token, and stops as engine outcomes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "base/error.h"
#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_progress.h"
#include "jobs/engine.h"
#include "tools/run_tool.h"
#include "tools/tool_context.h"

namespace qm::media {

// A route's stop: EngineCancelled or EngineFailed (EngineSkipped where a Part says so).
using Stop = EngineOutcome;
template <class T>
using StopOr = Expected<T, Stop>;

// "cancelled" becomes the cancelled stop; every other code a failure with that error.
Stop stop_from_error(CoreError error);

struct FfmpegRunStats {
  FfmpegProgress last;  // the last complete progress block
  std::optional<std::chrono::milliseconds> elapsed;
};

// Runs ffmpeg once with the complete `args` (common arguments first). `paths` are the run's input
// and output files (1 to 3), checked against the allowed folders. Each closed progress block
// reaches `sink` as a fraction of `duration_s`. A token already set stops before ffmpeg starts.
// `on_data` receives what ffmpeg writes to "pipe:3" (raw frames).
StopOr<FfmpegRunStats> run_ffmpeg(const ToolContext& tools, const CancelToken& cancel,
                                  const Args& args, const std::vector<std::string>& paths,
                                  ProgressSink sink, double duration_s,
                                  const ToolBytesHandler& on_data = {});

}  // namespace qm::media
