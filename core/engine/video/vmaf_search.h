// The quality search of the video engine as pure functions over probe results: the encoder's
// search grid, the order of the probed values, the final pick, where the samples are cut, the
// VMAF subsampling and log path, the fixed value used without VMAF, and the audio plan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_caps.h"
#include "engine/video/media_probe.h"
#include "engine/video/run_ffmpeg.h"
#include "model/plan.h"
#include "model/recipe.h"

namespace qm::media {

struct SearchGrid {
  double start, low, high, step, grid;
  bool higher_is_better;  // VideoToolbox: a higher value means higher quality
  // The values over which a score's distance from 100 doubles, about (x264: 4.5 to 5.5
  // measured on grainy 720p and 1080p clips between VMAF 90 and 95); the step where none was
  // measured.
  double doubling = 0;
};

SearchGrid search_grid(VideoEncoder enc);

// x to the grid (halves away from zero), clamped to low..high.
double snap_quality(const SearchGrid& g, double x);

// `q` moved by `amount` towards lower quality (a negative amount: towards higher).
double towards_lower(const SearchGrid& g, double q, double amount);

struct VmafProbe {
  double q = 0;
  double score = 0;   // duration-weighted mean over the samples
  double lowest = 0;  // smallest per-sample mean
  std::uint64_t bytes = 0;
};

inline constexpr int kMaxProbes = 6;
// A score's distance from 100 roughly doubles with each `doubling` of the grid's values towards
// lower quality, so the search aims along straight lines through closeness(score) = −log2(100 − score), the
// distance taken as at least kLeastDistance.
inline constexpr double kLeastDistance = 0.05;
double closeness(double score);
// The first value: the grid's start, which aims at kStartTarget, moved one `doubling` towards
// lower quality per doubling of the distance from 100 that a lower target allows (a higher target
// starts there too: probing higher quality first costs more).
inline constexpr double kStartTarget = 95.0;
double start_value(const SearchGrid& g, double target);
// The farthest the second probe moves from the first, in steps.
inline constexpr double kFirstMoveMaxSteps = 2.0;
// Two probes on either side of the target this close (in quality values) end the search.
inline constexpr double kBracketWidth = 1.0;

// The next value after the probes so far (any order), or none when the search should stop: the
// target's closeness interpolated between the neighbouring probes around it, else on the
// least-squares line of closeness over value, else one step past the probed range.
std::optional<double> next_search_value(const SearchGrid& g, const std::vector<VmafProbe>& probes,
                                        double target);

// Runs the whole search through `probe` (one call per value, never twice the same):
// start_value, then a move of one `doubling` per doubling of the distance from 100 between its
// score and the target, then values from next_search_value, at most kMaxProbes in all. It ends once a
// probe is within kScoreTolerance of the target or two probes bracket it within kBracketWidth.
// `give_up`, when set, is asked after every probe and ends the search early when it answers
// true. Returns the probes in the order made, or the first stop.
StopOr<std::vector<VmafProbe>> run_quality_search(
    const SearchGrid& g, double target, const std::function<StopOr<VmafProbe>(double)>& probe,
    const std::function<bool(const std::vector<VmafProbe>&)>& give_up = {});

// The fewest bytes any pick can have, taking bytes to grow with quality: every pick lies on the
// higher-quality side of a probe scoring more than kScoreTolerance below the target, so it has
// at least the most bytes of such a probe. 0 without one.
std::uint64_t pick_floor_bytes(const std::vector<VmafProbe>& probes, double target);

// The probe with the fewest bytes among those at most kScoreTolerance below the target or above
// (equal bytes: the higher score); without one, the highest score (a tie: the later probe).
// `probes` is not empty.
const VmafProbe& pick_probe(const std::vector<VmafProbe>& probes, double target);

// The stretches cut from a d-second video: none (use the whole clip) up to 60 s; else 3 to 6
// starts, each 8 s long.
struct SampleWindow {
  double start;
  double length;
};
std::vector<SampleWindow> sample_windows(double d);

// A clip of more than kWholeClipSeconds and up to 60 s is probed on stretches of it joined into
// one sample, so a probe encodes a fraction of the clip rather than all of it: n = round(d / 5)
// stretches, clamped to 2..6, evenly spread, together kShortClipShare of the clip and at most
// `most_seconds` (at least 1 s in all). None for a shorter clip (probed whole) or a longer one.
// A probe's encode and scoring cost about its share of one full encode, so with two to four
// probes the share bounds the search's cost; picks at 8 % and 12 % differed by half to one grid
// step, either way, as picks on other stretches of the same clips do.
inline constexpr double kWholeClipSeconds = 8.0;
inline constexpr double kShortClipShare = 0.08;
std::vector<SampleWindow> short_clip_windows(double d, double most_seconds);

// The stretches moved onto the source's keyframes (seconds from the file's start, any order), so
// decoding one starts where it begins: each to the keyframe nearest its start that leaves room
// for its length (else the last one), the ones landing on a keyframe taken already dropped, and
// the rest lengthened to keep the total, each ending at the next one's start or d at the
// latest. The stretches as they are without keyframes.
std::vector<SampleWindow> keyframe_stretches(const std::vector<SampleWindow>& windows,
                                             std::vector<double> keyframes, double d);

// The source's video bytes over its time, from its packets (presentation time in seconds from
// the file's start, bytes; any order), and an encode's work over the same time: a second of it
// costs its frames plus its bytes, at `equal_rate` bytes a second costing as much as the frames
// (x264 "slow" at 720p took 0.8 s for a second's frames and 1.1 s per MB of source on one clip
// whose stretches held 0.8 to 15 MB a second, so about 0.2 bits a pixel: kEqualWorkBitsPerPixel).
// Where the content's difficulty changes, a running encode's share done and a sample's
// difficulty are read off the work rather than the time.
inline constexpr double kEqualWorkBitsPerPixel = 0.2;
class ByteClock {
 public:
  // Packets without a finite time at or above 0 are left out; a packet's bytes are spread over
  // the time to the next one's (the last one's to d). Not valid() without bytes, a positive d
  // or a positive equal_rate.
  ByteClock(std::vector<std::pair<double, std::uint64_t>> packets, double d, double equal_rate);
  bool valid() const { return total_ > 0; }
  // The share of the bytes before time t (0 at or before 0, 1 from d on).
  double share(double t) const;
  // The work before time t as a share of the whole (the time's share when not valid).
  double work_share(double t) const;
  // The stretches' work a second over the whole's, clamped to kLeastRate..kMostRate; 1 when not
  // valid or the stretches hold no time.
  double work_rate(const std::vector<SampleWindow>& stretches) const;
  static constexpr double kLeastRate = 0.25, kMostRate = 4.0;

 private:
  std::vector<double> times_, cumulative_;  // a packet's start and the bytes before it
  double total_ = 0, d_ = 0, equal_rate_ = 0;
};

// libvmaf's n_subsample for a frame rate: u = rate / divisor rounded, clamped to 1..12, then
// made odd downwards (u + u mod 2 − 1).
unsigned vmaf_subsample(double rate, double divisor);

// "vp8" counts as "vp9", "h265" as "hevc".
std::string normalise_video_codec(std::string_view codec);

// Generation of a codec for the efficiency test: av1 4, vp9/hevc/h265 3, h264 2, others 0.
int codec_generation(std::string_view codec);

// The bits-per-pixel threshold under which a source counts as already efficient, or none for a
// codec without one. `smaller_side` in pixels.
std::optional<double> efficiency_threshold(std::string_view normalised_codec,
                                           std::uint32_t smaller_side);

// The video stream's bits per pixel from the probe (stream rate, else container rate or size
// over duration, less the audio), or none when it cannot be known.
std::optional<double> source_bits_per_pixel(const MediaProbe& probe, const MediaStream& v,
                                            std::uint32_t width, std::uint32_t height);

// The video bit rate: the stream's, else the container's (or size × 8 ÷ duration) less the
// audio streams' (128,000 each without one), at least 1; none when it cannot be known.
std::optional<double> source_video_rate(const MediaProbe& probe);

// A stream's frame rate: average, else base, else 30 (when neither is positive and finite).
double stream_rate(const MediaStream& v);

// Displayed size: coded, swapped for a 90 or 270 degree rotation.
std::pair<std::uint32_t, std::uint32_t> displayed_size(const MediaStream& v);

// One entry per audio stream, or none for a GIF target, removed audio or no audio. `kbps_tier`
// set: the target-size rule (copy only at a known rate within the allowance, encode at the tier);
// else the quality-search rule.
std::vector<AudioTrackPlan> plan_audio_tracks(const MediaProbe& probe, const Plan& plan,
                                              const Recipe& recipe, const FfmpegCaps& caps,
                                              std::optional<std::uint32_t> kbps_tier);

// Audio bytes over d seconds: copied streams at their rate (160,000 when unknown), encoded ones
// at their kb/s.
std::uint64_t estimated_audio_bytes(const std::vector<AudioTrackPlan>& tracks,
                                    const MediaProbe& probe, double d);

// The VMAF target of a quality mode: smart 95, smaller 91, custom value clamped to 70..99.
double vmaf_target(const Quality& quality);

// Rounded half away from zero to `places` decimals.
double round_to(double v, int places);

}  // namespace qm::media
