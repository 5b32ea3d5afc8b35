#include "engine/video/run_ffmpeg.h"

#include <cmath>

#include "tools/run_tool.h"

namespace qm::media {

StopOr<FfmpegRunStats> run_ffmpeg(const ToolContext& tools, const CancelToken& cancel,
                                  const Args& args, const std::vector<std::string>& paths,
                                  ProgressSink sink, double duration_s,
                                  const ToolDataSink& on_data) {
  if (cancel.is_cancelled()) return Stop::cancel();
  const auto started = std::chrono::steady_clock::now();
  ProgressReader reader;
  const double ms = duration_s * 1000.0;
  reader.duration_ms =
      std::isfinite(ms) && ms >= 1 ? static_cast<std::uint64_t>(std::min(ms, 1.8e19)) : 1;
  reader.sink = std::move(sink);
  reader.said_at = started;
  // SVT-AV1 prints its banner on standard error whatever the log level, burying ffmpeg's own
  // last line; SVT_LOG=1 keeps it to errors.
  auto ran = run_tool(
      tools, "ffmpeg", args, paths, cancel,
      [&reader](std::string_view line) { parse_ffmpeg_progress(reader, line); }, nullptr,
      {"SVT_LOG=1"}, on_data,
      [&reader] { tick_ffmpeg_progress(reader, ProgressReader::Clock::now()); });
  if (!ran.ok()) return Stop::fail(std::move(ran).error());
  FfmpegRunStats stats;
  stats.last = std::move(reader.last);
  const auto now = std::chrono::steady_clock::now();
  if (now >= started)
    stats.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  return stats;
}

}  // namespace qm::media
