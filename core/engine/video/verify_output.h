// The check of a route's output before it goes to the job worker, the done outcome built after
// it, and the texts of a route's stop used inside messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/video/media_engines.h"
#include "engine/video/media_probe.h"
#include "engine/video/run_ffmpeg.h"
#include "jobs/job_context.h"

namespace qm::media {

struct VerifyExpectations {
  std::string codec;  // the output video stream's codec_name
  std::optional<std::uint32_t> hdr_min_bits;
  double duration = 0;            // seconds
  double frame_tolerance = 0;     // seconds; at least 0.1 % of the duration is used
  std::uint64_t audio_tracks = 0;
  std::uint64_t subtitle_tracks = 0;
  double duration_tolerance = 0;  // seconds, added
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // coded; no rotation either
  std::optional<std::pair<std::uint32_t, std::uint32_t>> displayed;  // after the rotation
  bool require_hvc1 = false;
};

// Whether a stream's frames come at one rate: its average and base rates are known and agree
// within 1 %.
bool steady_frame_rate(const MediaStream& v);

// The largest step between consecutive presentation times in a listing of packet times (any
// order); none with fewer than two.
std::optional<double> largest_frame_gap(std::vector<double> times);

// The duration check's allowance for the frames at the ends: one frame at the stream's rate
// (`capped_fps` when the output's rate is capped) for a steady rate. For a variable rate, twice
// the largest gap between the source's frames (read from its packets; one frame at the average
// rate when they cannot be read): either container may count the last frame as nothing or as a
// whole gap. A clip known to hold `uneven` frames (more or fewer than its stated rate gives) has
// a variable rate whatever its rates state.
double frame_time_tolerance(const MediaRoute& route, std::optional<double> capped_fps,
                            bool uneven = false);

// Probes the job's temporary output and compares it, first mismatch deciding ("verify_failed").
// A cancelled probe is the cancelled stop.
StopOr<MediaProbe> verify_output(const JobContext& job, const VerifyExpectations& expect);

// None when the stream shows `displayed` (width, height after its rotation); else the mismatch.
std::optional<std::string> orientation_mismatch(const MediaStream& out,
                                                std::pair<std::uint32_t, std::uint32_t> displayed);

// Whether the target container carries a rotation (display matrix) as ffmpeg writes it: mp4 and
// mov do; ffmpeg 5.1's Matroska and WebM muxers drop it.
bool container_holds_rotation(FileFormat target);

// A rotated source whose target cannot hold the rotation: it is applied by re-encoding.
bool rotation_needs_encode(const MediaRoute& route);

// A scale filter, a frame-rate cap, removed audio, or a rotation applied to the picture: a change
// the recipe asked for or one the target forces.
bool geometry_changed(const MediaRoute& route);

// The done outcome of a verified route: the VMAF score rounded to two decimals; the notes and
// subtitlesDropped when the output cannot hold some of the source's subtitles.
EngineOutcome finish_media_outcome(const MediaRoute& route, std::optional<double> vmaf,
                                   std::vector<Note> notes);

// The failed stop "verify_failed" with `message`.
Stop verify_failed(std::string message);

// "cancelled", "{code}: {message}", or "kept original: {message}"; empty for done.
std::string stop_text(const Stop& stop);
std::string stop_text(const EngineOutcome& outcome);

// None, or Some("text") with quotes, backslashes and control characters escaped.
std::string debug_text(const std::optional<std::string>& text);

// "%.3f".
std::string fixed3(double v);

}  // namespace qm::media
