/*
 * Wraps one ffmpeg run: it sets up a ProgressReader, feeds it ffmpeg's output lines and the tool's
 * ticks, and turns the result into statistics or a stop. The reader lives on this function's stack
 * and the callbacks hold references to it, so they are valid only during the run. Failure text is
 * stripped of addresses, which differ between runs and would make equal errors look different.
 */
#include "engine/video/run_ffmpeg.h"

#include <cctype>
#include <cmath>

#include "jobs/processor_share.h"
#include "tools/run_tool.h"

namespace qm::media {

std::string without_pointer_addresses(std::string_view text) {
  static constexpr std::string_view kAt = " @ 0x";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find(kAt, i);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kAt.size();
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    // An address counts only with at least one hex digit and a closing bracket right after it.
    // Otherwise the whole stretch is copied unchanged, so " @ 0x12 more" survives.
    const bool address = end > at + kAt.size() && end < text.size() && text[end] == ']';
    out.append(text.substr(i, address ? at - i : end - i));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

StopOr<FfmpegRunStats> run_ffmpeg(const ToolContext& tools, const CancelToken& cancel,
                                  const Args& args, const std::vector<std::string>& paths,
                                  ProgressSink sink, double duration_s,
                                  const ToolDataSink& on_data, std::optional<double> frames,
                                  double held_frames, ProgressMap work,
                                  const std::filesystem::path& output, double drain_frames,
                                  ProgressMap frames_at) {
  if (cancel.is_cancelled()) return Stop::cancel();
  const auto started = std::chrono::steady_clock::now();
  ProgressReader reader;
  const double ms = duration_s * 1000.0;
  // The duration is held between 1 ms and 1.8e19, just below the 64-bit limit, so the cast is
  // defined and the value is not zero. An unknown, infinite or NaN duration becomes 1.
  reader.duration_ms =
      std::isfinite(ms) && ms >= 1 ? static_cast<std::uint64_t>(std::min(ms, 1.8e19)) : 1;
  reader.sink = std::move(sink);
  reader.expected_frames = frames;
  reader.held_frames = held_frames;
  reader.work = std::move(work);
  reader.frames_at = std::move(frames_at);
  if (!output.empty() && drain_frames > 0) {
    reader.drain_frames = drain_frames;
    reader.started = started;
    // The path is captured by value. A file ffmpeg has not created yet gives no size instead of an
    // exception.
    reader.output_bytes = [output]() -> std::optional<double> {
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(output, ec);
      if (ec) return std::nullopt;
      return static_cast<double>(bytes);
    };
  }
  reader.said_at = started;
  // SVT-AV1 prints its banner on standard error whatever the log level, burying ffmpeg's own
  // last line; SVT_LOG=1 keeps it to errors.
  ToolUsage usage;
  auto ran = run_tool(
      tools, "ffmpeg", with_thread_options(args, processor_share()), paths, cancel,
      [&reader](std::string_view line) { parse_ffmpeg_progress(reader, line); }, nullptr,
      {"SVT_LOG=1"}, on_data,
      [&reader] { tick_ffmpeg_progress(reader, ProgressReader::Clock::now()); }, &usage);
  if (!ran.ok()) {
    CoreError e = std::move(ran).error();
    e.message = without_pointer_addresses(e.message);
    return Stop::fail(std::move(e));
  }
  FfmpegRunStats stats;
  stats.last = std::move(reader.last);
  stats.usage = usage;
  const auto now = std::chrono::steady_clock::now();
  if (now >= started)
    stats.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  // Stays unset when the reader recorded no continuing block, which keeps "no such block" apart
  // from a drain of 0 ms.
  if (reader.continued_at && now >= *reader.continued_at)
    stats.quiet_end =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *reader.continued_at);
  return stats;
}

}  // namespace qm::media
