// The quality route: samples cut from the video, quality values probed on them and scored with
// libvmaf, the pick, the size prediction, one full encode and its check. Without a usable libvmaf
// the route encodes once at a fixed value and reports no score.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/video/ffmpeg_caps.h"
#include "engine/video/ffmpeg_progress.h"
#include "engine/video/media_engines.h"
#include "engine/video/run_ffmpeg.h"
#include "engine/video/vmaf_search.h"
#include "quillmark/engine.h"

namespace qm::media {

struct VmafSample {
  std::filesystem::path path;  // a cut, or the route's input for the whole clip
  std::string label;           // "whole", "s0", "s1", ...
  std::uint64_t stream_index = 0;
  double duration = 0;
  std::uint32_t width = 0, height = 0;  // displayed
  double rate = 30;
  bool whole = false;
};

struct VmafScores {
  double mean = 0, min = 0, harmonic_mean = 0;
};

struct VmafWindow {
  double start = 0, length = 0;
};

struct VmafOptions {
  std::optional<VmafWindow> window;
  std::uint64_t distorted_index = 0;
  std::uint64_t reference_index = 0;
  std::uint32_t width = 0, height = 0;
  std::string pix_fmt;
  std::optional<std::string> reference_prefix;  // e.g. "fps=24"; the "," is added
  unsigned n_subsample = 1;
};

// The libvmaf comparison graph of one run.
std::string vmaf_filter_graph(const VmafOptions& o, const std::string& log_path,
                              unsigned n_threads);

// Online processors, 4 when unknown, at most 16.
unsigned vmaf_threads();

// Reads the pooled score of a libvmaf JSON log. "engine_failed" "vmaf log: {}" or
// "vmaf log has no pooled score".
Expected<VmafScores> read_vmaf_log(std::string_view text);

// Runs libvmaf over the two files and reads the pooled score from the log it writes.
StopOr<VmafScores> measure_vmaf(const ToolContext& tools, const CancelToken& cancel,
                                const std::filesystem::path& distorted,
                                const std::filesystem::path& reference, const VmafOptions& opts,
                                const std::filesystem::path& log, ProgressSink progress,
                                double duration);

// "enc-{label}-{q}.mp4" in `scratch`.
std::filesystem::path probe_file_name(const std::filesystem::path& scratch,
                                      std::string_view label, double q);

// "yuv420p" for an 8-bit source and an 8-bit encoder, else "yuv420p10le".
std::string vmaf_pix_fmt(const MediaStream& source, VideoEncoder enc);

// "-fps_mode passthrough -enc_time_base:v -1" for an animated source, "-bf 0" after them for
// libx264 on an irregular cadence; source_time_base_args otherwise.
Args animated_source_args(const MediaRoute& route, VideoEncoder enc);

// What the probes of one search share.
struct SearchState {
  const MediaRoute& route;
  const std::vector<VmafSample>& samples;
  VideoEncoder enc;
  bool measure = true;  // false without a usable libvmaf: probes are encoded, not scored
  int probes_done = 0;
  double fraction = 0;  // the search's share done so far
  double end = 0.85;    // E: where the search ends in the job's progress
};

// Encodes every sample at q, measures each (when `measure`) and sums them up.
StopOr<VmafProbe> probe_quality(SearchState& state, double q);

// A stream copy when only the container changes, else skipped "alreadyMinimal" with `message`.
EngineOutcome skip_or_remux(const MediaRoute& route, std::string message);

// The route itself, with the encoder the router chose and the VMAF target.
EngineOutcome encode_with_vmaf_search(const MediaRoute& route, VideoEncoder enc, double target);

}  // namespace qm::media
