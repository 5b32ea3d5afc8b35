// Settling and landing a JPEG quality: the best profile's encode stepped up while it misses the
// goal, stepped back once after a settle that passed well over it, and landed down while a lower
// quality still passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/image/jpeg/jpeg_steps.h"

namespace qm {

// Best-profile encodes after a missed settle, each a few qualities higher.
inline constexpr int kSettleSteps = 3;
inline constexpr double kSettleSlope = 1.0;     // score points per quality step assumed by a settle step
inline constexpr double kSettleSlopeMin = 0.25;  // the flattest slope a settle step believes
inline constexpr double kSettleRiseMax = 12.0;   // qualities one settle step may climb
inline constexpr double kSettleMargin = 0.2;     // score points over the passing line a step back aims at
inline constexpr double kSettleFlat = 0.25;      // the least gain of a step up that keeps a costly settle going
// With a whole-picture verdict (seconds each on a large picture), a settle stops when the
// gain per quality of its last step, times this, would not reach the goal by quality 100:
// scores climb faster near the top (a drawing of 100 MP gained 0.04, 0.05, 0.08 a quality from
// 40 to 71 and ended 3 points short there).
inline constexpr double kSettleReachFactor = 2.0;
// A passing encode more than this over the goal steps down (land), aiming this far over it.
inline constexpr double kLandSlack = 1.0;
inline constexpr double kLandAim = 0.2;
// How far over the ceiling the foretelling of the whole picture's best-profile bytes may be and
// that encode still be made: on 17 photos the foretold bytes were 0.93 to 1.02 times the
// encode's, and a landing after it may take a tenth off.
inline constexpr double kCeilingSlack = 1.15;
// The luma DC step at and under which smooth ground keeps its score (jpeg_finer_dc_cap, and
// jpeg_whole_start of a picture scored on tiles).
inline constexpr int kWholeStartDcStep = 3;

// A settled encode and the quality and score of the last encode before it that missed.
struct JpegSettled {
  Candidate candidate;
  std::optional<std::pair<uint32_t, double>> miss;
  size_t miss_bytes = 0;  // the bytes of that encode, 0 when not known
};

// Whether a missing encode can still win by stepping up to `next` (a forecast of its passing
// quality and of the bytes there against the ceiling).
using JpegCanStepUp = std::function<StopOr<bool>(const Candidate& miss, uint32_t next)>;
// The quality a missing encode steps up to, when a forecast gives one.
using JpegAimUp = std::function<std::optional<uint32_t>(const Candidate& miss)>;

// The best profile's encode `first` of the chosen quality and chroma, scored (`best`, the
// profile of the encodes that follow, is `untrellised` for a sample of a picture too large for
// trellis quantisation). Trellis quantisation costs some score (a few points on flat graphics at
// low qualities), so a miss steps the quality up, at most `steps` times, by the gap over the
// slope seen between the last two encodes (kSettleSlope at first), while the miss is under
// `limit` bytes and (with a whole-picture verdict of a picture scored on tiles) its last step
// gained at least kSettleFlat and the goal is in its reach; the last encode is returned either
// way (unscored at or over `limit` with such a verdict; a step whose bytes the last two encodes
// foretell at kCeilingSlack times `limit` or more is not made). With a costly verdict and a
// `limit`, a miss that `can_step_up` answers false for, given the quality of its step, ends the
// steps. `aim_up`, when it gives a higher quality for a miss, is the step instead. `seen`, when
// set, records each score by quality. With `finer_dc_first`, no step from a coarser luma DC step
// passes the lowest quality of kWholeStartDcStep (jpeg_finer_dc_cap).
StopOr<JpegSettled> jpeg_settle(const JpegSearchClosure& closure, ImageEncodeOptions& options, uint32_t quality,
                                JpegChroma chroma, std::string first, JpegProfile best = JpegProfile::best,
                                size_t limit = SIZE_MAX, int steps = kSettleSteps,
                                const JpegCanStepUp& can_step_up = {}, const JpegAimUp& aim_up = {},
                                std::map<uint32_t, double>* seen = nullptr, bool finer_dc_first = false);

// A settle that passed more than one quality above its last miss lands over the goal by up to
// a step's worth: the quality that the line through the two gives for the passing score plus
// kSettleMargin. None otherwise.
std::optional<uint32_t> jpeg_settle_back_quality(const QualityGoal& goal, const JpegSettled& settled);

// That quality encoded and scored once, kept when it passes in fewer bytes; the settled encode
// otherwise. `seen`, when set, records the score.
StopOr<Candidate> jpeg_settle_back(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                                   JpegSettled settled, JpegProfile best = JpegProfile::best,
                                   std::map<uint32_t, double>* seen = nullptr);

// A passing encode more than kLandSlack over the goal is brought down while a lower quality
// still passes: the quality the line through the nearest miss gives for the goal (when there is
// one; halfway to the miss when the line gives the passing quality), else the slope seen so far
// (kSettleSlope at first), aimed kLandAim over the goal. At most a few encodes; a smaller
// passing one replaces the candidate. With a costly verdict no step makes the luma DC step a
// third coarser or more: on smooth skies that alone took 4 to 6 points off (quality 90 to 89,
// step 3 to 4, on five wallpaper photos, every such step a miss). A picture scored whole still
// over kLandSlack (the next lower quality missed) then keeps that quality's DC steps under
// coarser AC ones, a few encodes at most.
StopOr<Candidate> jpeg_land(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                            Candidate above, std::optional<std::pair<uint32_t, double>> miss,
                            JpegProfile best = JpegProfile::best);

// Where a best-profile settle step of a picture's sample from a miss at `from` up to `to` stops
// first: from a luma DC step coarser than kWholeStartDcStep, the lowest quality of that step or
// a finer one, when under `to`; `to` otherwise. Scores jump there on smooth ground (on 11
// wallpaper photos, by 3 to 5 points from 89 to 90, step 4 to 3), so a step past it overshoots.
uint32_t jpeg_finer_dc_cap(uint32_t from, uint32_t to);

// The score a settle step up from a miss aims at for the goal score `goal`: a quarter point
// over it, or, for a whole-picture verdict of a picture scored on tiles (seconds each), a fifth
// of a point over the passing line, as its forecasts aim: at the luma DC steps its score climbs
// faster than the point a quality a step assumes.
double jpeg_settle_aim(double goal, bool whole_verdict);

}  // namespace qm
