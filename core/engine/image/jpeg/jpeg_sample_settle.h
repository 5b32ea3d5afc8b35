// Settling a large picture's quality on its sample (jpeg_sample.h): the best profile's encodes of
// the tiles its metric scores, before the whole picture is encoded where they speak for it, and
// the forecasts that steer the whole picture's steps from the sample's scores.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/image/jpeg/jpeg_chroma_choice.h"
#include "engine/image/jpeg/jpeg_settle.h"

namespace qm {

// Where a picture scored on tiles misses on the whole picture, the lowest quality over `quality`
// whose whole score, foretold from the sample's quick-probe scores by quality (`sample`), reaches
// `pass`: the sample's line moved to go through the whole picture's `score` at `quality` (trellis
// takes about the same off every quality's score, so the line's rise is the forecast's).
// Between probed qualities the line is straight; above the highest it keeps the slope of its top
// two, below the lowest that of its bottom two, at least kForecastSlopeMin a quality either way.
// None when it does not reach `pass` by quality 100, or fewer than two qualities were probed.
inline constexpr double kForecastSlopeMin = 0.25;
std::optional<uint32_t> jpeg_passing_forecast(const std::map<uint32_t, double>& sample, uint32_t quality,
                                              double score, double pass);

// Where a picture scored on tiles starts its whole-picture encodes, from the quality its sample
// settled on and the sample's score there: the lowest quality with the same luma DC step, at
// most kWholeStartDrop under it, where that step is kWholeStartDcStep or finer and the sample
// passed `pass` by kWholeStartSlack or more; `quality` itself otherwise. The sample holds the
// most detailed tiles, whose score rides on the AC steps; smooth ground elsewhere rides on the
// DC step. On 30 wallpaper photos whose sample settled at 91 or 92, the whole picture passed
// at 90 for the four whose sample passed by 0.76 to 3.2 points (each found by a landing step
// after a whole encode at the sample's quality), and missed there for the two that passed by
// 0.31 and 0.62.
inline constexpr uint32_t kWholeStartDrop = 2;
inline constexpr double kWholeStartSlack = 0.7;
uint32_t jpeg_whole_start(uint32_t quality, double sample_score, double pass);

// Where the best profile's first encode of a picture's sample is made, from the quick winner's
// `quality` and score: trellis quantisation takes kTrellisLossFloor points or more off a quick
// probe's score (0.44 to 3.7 on 11 wallpaper photos, 1.4 in the middle), so a winner passing
// `pass` by less is foretold to miss there, by kTrellisLoss, and the encode is made where a
// settle step from that miss goes (as many qualities as points short of `goal` + 0.25, at
// least one); `quality` otherwise.
inline constexpr double kTrellisLossFloor = 0.4;
inline constexpr double kTrellisLoss = 1.4;
uint32_t jpeg_sample_best_start(uint32_t quality, double quick_score, double goal, double pass);

// Whether the sample's step back from a passing best-profile encode at `passed` (scoring
// `score`) to `back` can be left out: `back` shares `passed`'s luma DC step and the whole picture
// starts at or under it anyway (jpeg_whole_start of `passed`), where a passing step back would
// start it too.
bool jpeg_step_back_moot(uint32_t passed, double score, uint32_t back, double pass);

// What settling on the sample hands the whole picture's encodes.
struct JpegSampleSettled {
  uint32_t quality = 0;               // of the whole picture's first best-profile encode
  std::optional<double> sample_best;  // the best profile's score on the sample there, when known
  // The standard tables' quality and score on the sample, where they fit under the best
  // profile's bytes and pass there.
  std::optional<uint32_t> standard_quality;
  std::optional<double> standard_sample;
};

// The sample's settle of the chosen quick winner: its first best-profile encode at
// jpeg_sample_best_start of the winner (`best_encode` when made already, then reset), settle
// steps stopping at jpeg_finer_dc_cap, a step back left out where jpeg_step_back_moot; the
// standard tables tried on the sample (not scored where the 4:2:0 quick probes foretell a miss,
// jpeg_score_at_bytes); the whole picture's start at jpeg_whole_start. A huge picture
// (kStandardTryPixels) steps neither back nor to the standard tables. `line` records the best
// profile's scores on the sample, by quality.
StopOr<JpegSampleSettled> jpeg_settle_on_sample(JpegQuickProbes& probes, const JpegProbed& chosen,
                                                std::optional<std::string>& best_encode, bool best_searched,
                                                bool huge, std::map<uint32_t, double>& line);

// A whole encode that misses steps up to the quality where the sample's scores (`line`: its
// best-profile encodes where two or more were scored, else its quick probes), moved to go through
// the miss, pass kSettleMargin over the passing line: on wallpaper photos the whole picture's
// score climbs with quality as the sample's does, wherever it sits.
JpegAimUp jpeg_sample_aim_up(const std::map<uint32_t, double>& line, const ImageEncodeOptions& options);

}  // namespace qm
