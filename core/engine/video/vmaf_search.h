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
  double encode_seconds = 0;  // wall seconds its encodes took (the quality value sets the cost)
  double frames = 0;          // the video frames its encodes took in
  // The mean silence at its encodes' end (the encoder's drain), in wall seconds: 0 when none
  // was timed.
  double drain_seconds = 0;
  // Its encodes' processor seconds in all, and the most processors one kept busy at once.
  ToolUsage encode_usage{};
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
// score and the target, then values from next_search_value, at most `most` probes in all. It
// ends once a probe is within kScoreTolerance of the target or two probes bracket it within
// kBracketWidth. `give_up`, when set, is asked after every probe and ends the search early when
// it answers true. Returns the probes in the order made, or the first stop.
StopOr<std::vector<VmafProbe>> run_quality_search(
    const SearchGrid& g, double target, const std::function<StopOr<VmafProbe>(double)>& probe,
    const std::function<bool(const std::vector<VmafProbe>&)>& give_up = {},
    int most = kMaxProbes);


// The value of a second full encode after the first, at q, scored `whole` over the whole clip,
// below the target less kScoreTolerance: towards higher quality by one `doubling` for each
// doubling of the distance from 100 that the target asks (at least one grid unit, rounded up to
// the grid); none when the grid's end allows no move.
std::optional<double> step_up_value(const SearchGrid& g, double q, double whole, double target);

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
  double weight = 0;  // the seconds of the clip it stands for; 0: its length
  bool opens_part = false;  // the first stretch of a part of the clip
};
std::vector<SampleWindow> sample_windows(double d);

// A clip of more than kWholeClipSeconds and up to 60 s is probed on stretches of it joined into
// one sample, so a probe encodes a fraction of the clip rather than all of it. The clip is first
// split into parts that differ in how hard they are to encode (part_bounds), and every part gets
// at least one stretch, so a scene unlike the rest is never left out; each stretch stands for its
// share of the clip (its weight, in seconds), and a probe's score weighs the stretches' scores by
// it. One stretch a part, at least kLeastStretches (at most kMostStretches parts), each at least
// kLeastStretchSeconds and kLeastStretchFrames long, together at least kShortClipShare of the
// clip and 1 s, and at most `most_seconds` (then shorter, down to a frame each).
// A probe's encode and scoring cost about its share of one full encode, so with two to four
// probes the share bounds the search's cost.
inline constexpr double kWholeClipSeconds = 8.0;
inline constexpr double kShortClipShare = 0.08;
// On a 720p clip of unlike scenes, stretches of a quarter second scored about a VMAF point above
// the whole clip at the same value (an encoder's first frames after a cut get more of its bits);
// with half a second, the value picked met the target over the whole clip.
inline constexpr int kLeastStretches = 2, kMostStretches = 6;
inline constexpr double kLeastStretchSeconds = 0.5, kLeastStretchFrames = 6;

// Whether a clip of d seconds at `rate` frames a second (`frames` when stated) is a still: one
// frame, or shorter than the shortest stretch a probe takes (kLeastStretchSeconds and
// kLeastStretchFrames frames). A still is encoded once, at start_value, and scored: with one
// picture or a handful, a search has nothing to steer by.
bool is_still(double d, double rate, std::optional<std::uint64_t> frames);

// A clip's own frames when they differ from what its stated rate gives its d seconds (d × rate)
// by more than kRateDisagreement of that (frames that come unevenly, or a rate stated wrongly):
// `counted` (its packets, or the frames its container states); none when they agree or are not
// known, and the rate's count serves.
inline constexpr double kRateDisagreement = 0.1;
std::optional<double> uneven_frames(double d, double rate, std::optional<double> counted);

// The clip's parts, as their ends in seconds (the last one d), from its packets (time from the
// file's start, bytes) and keyframes: the clip is cut into bins of at least kPartBinSeconds and
// 6 frames (at most 48), a bin beginning at the latest keyframe in it (keyframes as many as the
// bins or more, or four or more evenly spaced, are taken to say nothing of the scenes); a bin's
// difficulty is the mean bytes of its packets that are not keyframes (all packets when the clip
// has nothing but keyframes).
// Neighbours are apart by the log2 of their difficulties' ratio, and by kPartContrast more
// across a keyframe (the source's encoder mostly puts one where the scene changes); the closest
// neighbours are joined while they are less than kPartContrast apart or more than `most` parts
// are left. One part without packets.
inline constexpr double kPartBinSeconds = 0.5, kPartContrast = 0.5;
std::vector<double> part_bounds(const std::vector<std::pair<double, std::uint64_t>>& packets,
                                const std::vector<double>& keyframes, double d, double rate,
                                int most);

// The stretches of a d-second clip at `rate` frames a second (none for a shorter or longer clip
// than above): the stretches shared out over the parts (part_bounds), one each and the rest by
// the largest seconds per stretch, a part's stretches each in the middle of an equal piece of it
// and weighted by the piece's seconds. A stretch starts where it lies, not on a keyframe: the
// decode from the keyframe before it costs little beside the probes' encodes.
std::vector<SampleWindow> part_stretches(
    const std::vector<std::pair<double, std::uint64_t>>& packets,
    const std::vector<double>& keyframes, double d, double rate, double most_seconds);

// The media seconds decoded to join `stretches`: each from the last keyframe at or before its
// start (the clip's start without one) to its end.
double decoded_seconds(const std::vector<SampleWindow>& stretches, std::vector<double> keyframes);

// The weighted mean of per-frame scores (frame index, score) of a sample joined from
// `stretches` at `rate` frames a second: each frame belongs to the stretch its index falls in
// (stretch i holding frames from the lengths' running sum before it, times the rate), a
// stretch's mean counts by its weight (its length when it has none), and stretches without a
// scored frame are left out. NaN without scores.
double weighted_stretch_score(const std::vector<std::pair<std::uint64_t, double>>& frames,
                              const std::vector<SampleWindow>& stretches, double rate);

// The bytes an encode of the joined sample would take over the stretches' length (so its share
// of the clip scales it as for an unweighted sample), from its packets (time in the sample,
// bytes) and keyframes: each stretch's other frames at their mean size over its weight's frames,
// and its keyframes' bytes once for a stretch that opens a part and once per kKeyframeSpacing
// frames of its weight besides (where the full encode puts its own), rather than once a stretch.
// Without weights or packets, the packets' sum.
inline constexpr double kKeyframeSpacing = 250;
double weighted_sample_bytes(const std::vector<std::pair<double, std::uint64_t>>& packets,
                             const std::vector<double>& keyframes,
                             const std::vector<SampleWindow>& stretches, double rate);

// The source's video bytes over its time, from its packets (presentation time in seconds from
// the file's start, bytes; any order), and an encode's work over the same time: a second of it
// costs its frames plus its bytes, at `equal_rate` bytes a second costing as much as the frames
// (x264 "slow" at 720p took 0.8 s for a second's frames and 1.1 s per MB of source on one clip
// whose stretches held 0.8 to 15 MB a second, so about 0.2 bits a pixel: kEqualWorkBitsPerPixel).
// Where the content's difficulty changes, a running encode's share done and a sample's
// difficulty are read off the work rather than the time.
inline constexpr double kEqualWorkBitsPerPixel = 0.2;
// The wall seconds x264 "slow" takes to encode a second of a probe, about, until one is
// measured: a second costs its frames plus its bits, the bits costing the more a bit the more
// of them a pixel holds (grain: x264's analysis and the coding of its residual), as
// 1 + b / kLinearBitsPerPixel + (b / kSquareBitsPerPixel)² times the frames alone. A second of
// 720p's frames at 30 a second costs kFramesPace on four processors, in proportion to the
// pixels, and the more the fewer processors the process may use (x264 "slow" on 3 s of 720p on
// two processors: 1.4-1.7 s a second at 0.16-0.18 bits a pixel, 3.4 at 0.97, 4.1 at 1.5, 8 at
// 1.65, 12.6-15.2 at 3.0-3.2; this within 1.45x of each, where a cost linear in the bits
// priced 0.97-1.5 bits 1.4-1.7x over. At 1080p on 1.03 bits a pixel the probes took 7.1-10.3
// processor seconds a second, 7.6-10.4 s of the wall on two busy processors, about 4.4 on two
// idle ones: this 7.6, where the linear cost's 11.1 put the time left at 10 % of an idle
// machine's job 2.1-2.7x over). The bits are H.264's: a later codec's count for more (HEVC and VP9 1.5x, AV1 2x),
// an older or intra-only one's for half; unknown bits count as kAssumedBitsPerPixel, and at
// most kMostBitsPerPixel count.
inline constexpr double kFramesPace = 0.72;
inline constexpr double kLinearBitsPerPixel = 1.8, kSquareBitsPerPixel = 1.18;
inline constexpr double kAssumedBitsPerPixel = 0.8, kMostBitsPerPixel = 4;
// A probe at a value of lower quality than the grid's start (smaller's first probe) costs less:
// the pace is taken at `share` of the start's (pace_share_at).
double assumed_encode_pace(double pixels_per_second, std::optional<double> bits_per_pixel,
                           std::string_view source_codec, long processors, double share = 1.0);
// A probe's pace at q as a share of the grid's start's, about: halved every step of the grid
// towards lower quality, at most 1 (x264 "slow" at 1080p on two processors: CRF 27's probe took
// 0.42-0.62 of CRF 23's time).
double pace_share_at(const SearchGrid& g, double q);
// A probe's pace at `to` over its pace at `from`, by the same halving every step towards lower
// quality (doubling towards higher).
double pace_ratio(const SearchGrid& g, double from, double to);
// The value the search is expected to pick after `probes` (not empty): the target's closeness
// interpolated between the neighbouring probes around it, else one `doubling` per doubling of the
// distance from 100 from the probe scoring closest to the target; on the grid.
double expected_pick(const SearchGrid& g, const std::vector<VmafProbe>& probes, double target);

// The wall seconds scoring a second of a probe against its sample takes, about, until one is
// measured: the decode of both and the scorer's frames, in proportion to the pixels, the more the
// fewer processors, and a little more the more bits a pixel the source holds (its encodes decode
// slower); not a share of the encode's pace, which grain drives far more (two processors at 720p:
// 0.36 s a second on a clean clip, 0.63 at 3.25 bits a pixel; 1080p at 1.03: 1.0-1.8, where
// 0.45 of the encode's pace priced 4.98). kScoringPace a second of 720p's frames at 30 a second
// on four processors, times 1 + b / kScoringBitsPerPixel.
inline constexpr double kScoringPace = 0.2, kScoringBitsPerPixel = 4;
double assumed_scoring_pace(double pixels_per_second, std::optional<double> bits_per_pixel,
                            long processors);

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
  // A sample joined from `stretches` in order, `f` of the way through its time: the share of its
  // work done (`f` when not valid or the stretches hold no work).
  double sample_work_share(const std::vector<SampleWindow>& stretches, double f) const;
  // Whether the pieces of the clip the stretches stand for (their weights' seconds around each)
  // differ in bytes a second by a factor of 2^kPartContrast or more; false when not valid.
  bool unlike_pieces(const std::vector<SampleWindow>& stretches) const;

 private:
  // Seconds of work before time t: its frames' seconds and its bytes' (valid only).
  double work_before(double t) const;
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
