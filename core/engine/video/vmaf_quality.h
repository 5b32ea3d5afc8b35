// The quality route: samples cut from the video, quality values probed on them and scored with
// our VMAF scorer (quality/vmaf), the pick, the size prediction, one full encode and its check.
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
#include "quality/vmaf/vmaf_scorer.h"
#include "jobs/engine.h"

namespace qm::media {

struct VmafSample {
  std::filesystem::path path;  // a cut, or the route's input for the whole clip
  std::string label;           // "whole", "s0", "s1", ...
  std::uint64_t stream_index = 0;
  double duration = 0;
  std::uint32_t width = 0, height = 0;  // displayed
  double rate = 30;
  bool whole = false;
  std::vector<SampleWindow> stretches;  // of a joined sample: what its frames stand for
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
  std::optional<std::string> reference_prefix;  // e.g. "crop=160:90:0:0,fps=24"; "," added
  unsigned n_subsample = 1;
  double rate = 0;  // frames a second of the compared streams, for progress; 0: 30
};

// The comparison graph of one run: both inputs decoded, the distorted one scaled to the
// comparison size, both in the comparison's pixel format, each reduced to its luma, and the two
// luma planes stacked (distorted on top) for the scorer. A picture too small to score (under
// vmaf::kMinSide samples a side) is compared enlarged by the smallest whole factor that makes it
// large enough (each sample repeated).
std::string vmaf_filter_graph(const VmafOptions& o);

// That factor: 1 for a picture of vmaf::kMinSide a side or more.
unsigned vmaf_upscale(const VmafOptions& o);

// The job's processor share (jobs/processor_share.h), at most 16.
unsigned vmaf_threads();

// Runs one ffmpeg over the two files, writing the stacked frames to its descriptor 3, and
// scores them on `threads` threads as they come. `progress` hears the share of the expected
// frames (duration × rate) handed to the scorer, as they arrive (a job's quiet stretches are
// covered by its pulse, QuietJob). Stops: ffmpeg's; "engine_failed" "vmaf: the frame stream
// ended inside a frame" or "vmaf: no frames to compare"; cancelled.
StopOr<vmaf::ScoreResult> score_vmaf(const ToolContext& tools, const CancelToken& cancel,
                                     const std::filesystem::path& distorted,
                                     const std::filesystem::path& reference,
                                     const VmafOptions& opts, ProgressSink progress,
                                     double duration, unsigned threads);

// The pooled scores of score_vmaf on vmaf_threads() threads. `log` is kept for the callers;
// nothing is written.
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

// The options to score an encode made with `filters` (stream 0 of the distorted file) against
// stream `reference_index` of the reference, shown at width x height and `rate` frames a second:
// a cropped picture is compared with the reference cropped the same way, at its own size, in
// vmaf_pix_fmt(source, enc), on every vmaf_subsample(rate, divisor)-th frame.
VmafOptions output_vmaf_options(const MediaStream& source, VideoEncoder enc,
                                const OutputFilters& filters, std::uint64_t reference_index,
                                std::uint32_t width, std::uint32_t height, double rate,
                                double divisor);

// "-fps_mode passthrough -enc_time_base:v -1" for an animated source, "-bf 0" after them for
// libx264 on an irregular cadence; source_time_base_args otherwise.
Args animated_source_args(const MediaRoute& route, VideoEncoder enc);

// What the probes of one search share.
struct SearchState {
  const MediaRoute& route;
  const std::vector<VmafSample>& samples;
  VideoEncoder enc;
  WorkMeter& meter;  // the job's progress over the probes and the final step
  // The source's bytes over its time, for a joined sample's stretches (none: time alone).
  const ByteClock* source_bytes = nullptr;
};

// Encodes every sample at q, measures each and sums them up.
StopOr<VmafProbe> probe_quality(SearchState& state, double q);

// A stream copy when only the container changes, else skipped "alreadyMinimal" with `message`.
EngineOutcome skip_or_remux(const MediaRoute& route, std::string message);

// The route itself, with the encoder the router chose and the VMAF target.
EngineOutcome encode_with_vmaf_search(const MediaRoute& route, VideoEncoder enc, double target);

}  // namespace qm::media
