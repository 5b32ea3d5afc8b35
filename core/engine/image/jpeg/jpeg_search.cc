#include "engine/image/jpeg/jpeg_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/jpeg/jpeg_trace.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "imagesource/jpeg_block_cache.h"
#include "platform/free_memory.h"
#include "quality/banded_score.h"
#include "quality/metric_coverage.h"
#include "quality/recursive_gaussian.h"

namespace qm {

namespace {

constexpr uint32_t kLow = 40, kLowBytes = 5, kHigh = 95, kStart = 78;
// A Score search may go up to 100: with mozjpeg's tables a grainy photo can need 96 to 99 to
// keep its grain at the target, still smaller than its source.
constexpr uint32_t kHighScore = 100;
// Best-profile encodes after a missed settle, each a few qualities higher.
constexpr int kSettleSteps = 3;
constexpr double kSettleSlope = 1.0;  // score points per quality step assumed by a settle step
constexpr double kSettleSlopeMin = 0.25;  // the flattest slope a settle step believes
constexpr double kSettleRiseMax = 12.0;   // qualities one settle step may climb
constexpr double kSettleMargin = 0.2;     // score points over the passing line a step back aims at
constexpr double kSettleFlat = 0.25;      // the least gain of a step up that keeps a costly settle going
// With a whole-picture verdict (seconds each on a large picture), a settle stops when the
// gain per quality of its last step, times this, would not reach the goal by quality 100:
// scores climb faster near the top (a drawing of 100 MP gained 0.04, 0.05, 0.08 a quality from
// 40 to 71 and ended 3 points short there).
constexpr double kSettleReachFactor = 2.0;
// A passing encode more than this over the goal steps down (land), aiming this far over it.
constexpr double kLandSlack = 1.0;
constexpr double kLandAim = 0.2;
constexpr int kLandSteps = 3;
// A landing still over kLandSlack (the next lower quality missed: on smooth gradients the DC
// step's coarsening makes the score jump by several points) keeps the passing quality's DC steps
// and coarsens the AC ones, at most kFinerDcSteps encodes, from kFinerDcSlope score points a
// quality (three pastel gradients: 0.25 to 0.3) and up to kFinerDcReach qualities down.
constexpr int kFinerDcSteps = 3;
constexpr double kFinerDcSlope = 0.3;
constexpr uint32_t kFinerDcReach = 16;
// Qualities under the 4:2:0 winner's at which 4:4:4 is probed first: at equal score it needs a
// few less.
constexpr uint32_t kFullChromaDrop = 5;
// The standard candidate's bytes ÷ its sequential probe's (optimised Huffman tables and searched
// progressive scans against the standard tables in one scan), a little high.
constexpr double kStandardShrink = 0.92;
// Pixels past which the standard tables get no try (its size search alone encodes the whole
// picture about eight times, for a few percent at best) and a Score search probes the picture's
// sample (jpeg_sample.h), encoding the whole picture only at the chosen quality. Cameras' photos
// stay below it.
constexpr uint64_t kStandardTryPixels = 64'000'000;
// The lowest quality of mozjpeg's tables at which the standard tables get a try in 4:2:0 before
// the best-profile encode is scored (in 4:4:4, graphics, at every quality; after a settle step,
// at every quality). On eight photos and screenshots at 75 and 85 the first try won at 83 and 89
// in 4:4:4 and at 95 in 4:2:0, never at a 4:2:0 quality below 90 (a try after a settle step won
// once there, on a chart); a try costs about a best-profile encode and a half.
constexpr uint32_t kStandardTryQuality = 90;
// A flat drawing's chroma choices whose quick probe is larger than the smallest by more than
// this share get no best-profile encode: trellis narrows the gap by a few percent at most.
constexpr double kDrawnProbeSlack = 1.10;
// A photo's other chroma choice whose passing quick probe is larger than the chosen one's by at
// most this share is settled and landed too, and the smaller passing output kept: trellis and the
// standard tables take a few percent more off 4:4:4 than off 4:2:0 (on a wallpaper at 85,
// 4:4:4's probe 1.05 times 4:2:0's ended 0.91 times its output).
constexpr double kChromaProbeSlack = 1.10;
// The highest 4:2:2 winner's quality of a flat drawing at which coarse chroma steps are searched
// too: they need more quality than 4:2:2 for its score. On ten wallpaper photos taken for flat
// drawings, at the 4:2:2 winner's 94 they scored 4 to 6 points under it and missed at 100 too.
constexpr uint32_t kCoarseChromaTop = 90;
// How far under the goal a flat drawing's 4:2:0 probe may score and 4:2:0 still be searched.
constexpr double kDrawnHalfReach = 2.0;
// How far over the ceiling the foretelling of the whole picture's best-profile bytes may be and
// that encode still be made: on 17 photos the foretold bytes were 0.93 to 1.02 times the
// encode's, and a landing after it may take a tenth off.
constexpr double kCeilingSlack = 1.15;
// Score points added to the whole picture's score that the sample foretells for the best encode
// (its sample score moved by what the standard encode scored whole against its sample): on a
// wallpaper photo the two profiles' moves differed by about a point.
constexpr double kForetoldScoreMargin = 1.0;

// Score points under the passing line at which a whole encode's forecast (jpeg_passing_forecast)
// is taken as passing, when it decides whether a miss steps up: a forecast of a few qualities
// ahead was within about a point on wallpaper photos, and a wrong stop keeps the larger rewrite.
constexpr double kForecastSlack = 0.5;

// Best-profile encodes of a huge picture's bands (jpeg_bands) that steer its quality before the
// whole picture is encoded: the sample's tiles hold only its most detailed parts, and on a flat
// drawing of 100 MP they scored 92 at every quality where the whole picture scored 80.
constexpr int kBandSteerSteps = 5;

// The planes a search's scoring holds at most, as the job estimates count them: 120 bytes a scored
// pixel, and for a picture scored on tiles its whole-picture verdict's 44 bytes a pixel (a band
// of rows at a time past kWholeKeepPixels).
size_t search_plane_bytes(uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t{width} * height;
  uint64_t bytes = 120 * metric_scored_pixels(width, height);
  if (!metric_scores_whole(width, height)) bytes += 44 * std::min<uint64_t>(pixels, kWholeKeepPixels);
  return size_t(bytes);
}

// The image itself when its samples are 8-bit (a copy would double the largest buffer), else an
// 8-bit copy held in `copy`.
const RgbaImage& eight_bit(const RgbaImage& image, std::optional<RgbaImage>& copy) {
  if (image.bits8()) return image;
  return copy.emplace(RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey});
}

// A codec's answer as a search step's: "cancelled" stops, other errors fail.
template <typename T>
StopOr<T> as_step(Expected<T> made) {
  if (made.ok()) return std::move(*made);
  if (made.error().code == ErrorCode::cancelled) return Stop::cancel();
  return Stop::fail(std::move(made).error());
}

// One encode as a search step; with `dc`, at that quality's DC steps (encode_jpeg's
// `dc_quality`). Progressive encodes with searched scans go through the closure's band scans.
StopOr<std::string> encode_step_untraced(const JpegSearchClosure& closure, float quality, JpegChroma chroma,
                                         JpegProfile profile, int dc);

// What a closure's picture is, for the trace.
const char* traced_part(const JpegSearchClosure& closure) {
  if (closure.band_scans && closure.band_scans->bands && &closure.image8 == &*closure.band_scans->bands)
    return "bands";
  if (closure.whole) return "whole";
  return "sample";
}

StopOr<std::string> encode_step(const JpegSearchClosure& closure, float quality, JpegChroma chroma,
                                JpegProfile profile, int dc = 0) {
  if (!jpeg_tracing()) return encode_step_untraced(closure, quality, chroma, profile, dc);
  const double from = jpeg_trace_ms();
  auto made = encode_step_untraced(closure, quality, chroma, profile, dc);
  jpeg_trace("encode %s %ux%u q%.0f dc%d chroma%d profile%d -> %zu B %.0f ms", traced_part(closure),
             closure.image8.width, closure.image8.height, double(quality), dc, int(chroma), int(profile),
             made.ok() ? made->size() : size_t{0}, jpeg_trace_ms() - from);
  return made;
}

StopOr<std::string> encode_step_untraced(const JpegSearchClosure& closure, float quality, JpegChroma chroma,
                                         JpegProfile profile, int dc) {
  const CancelTest& cancel = closure.options.cancel;
  JpegBandScans* scans = closure.band_scans;
  const JpegProfile written = affordable_profile(profile, closure.image8.width, closure.image8.height,
                                                 closure.image8.grey, chroma);
  const bool searched = !closure.fixed_scans && written != JpegProfile::probe && written != JpegProfile::sequential;
  if (!scans || !scans->bands || !searched)
    return as_step(
        encode_jpeg(closure.image8, chroma, closure.kept, quality, profile, cancel, dc, closure.fixed_scans));
  // The bands encode as the picture does (its profile, not theirs).
  const JpegBandScans::Settings key{int(quality), dc > int(quality) ? std::min(dc, 100) : 0, chroma, written};
  const RgbaImage& bands = *scans->bands;
  // The bands' own encode, its scans and bytes kept for the setting.
  const auto encode_bands = [&] {
    auto made = as_step(encode_jpeg(bands, chroma, closure.kept, quality, written, cancel, dc));
    if (made.ok()) {
      scans->chosen.try_emplace(key, read_jpeg_scans(*made));
      scans->bytes.try_emplace(key, made->size());
    }
    return made;
  };
  if (&closure.image8 == &bands) return encode_bands();
  if (!scans->chosen.contains(key)) {
    auto made = encode_bands();
    if (!made.ok()) return std::move(made).error();
  }
  return as_step(encode_jpeg(closure.image8, chroma, closure.kept, quality, written, cancel, dc, false,
                             scans->chosen.at(key)));
}

StopOr<double> score_step_untraced(const JpegSearchClosure& closure, const std::string& bytes);

// Ask the cancel test, decode, compare.
StopOr<double> score_step(const JpegSearchClosure& closure, const std::string& bytes) {
  if (!jpeg_tracing()) return score_step_untraced(closure, bytes);
  const double from = jpeg_trace_ms();
  auto score = score_step_untraced(closure, bytes);
  jpeg_trace("score %s %zu B -> %.2f %.0f ms", traced_part(closure), bytes.size(), score.ok() ? *score : -1.0,
             jpeg_trace_ms() - from);
  return score;
}

StopOr<double> score_step_untraced(const JpegSearchClosure& closure, const std::string& bytes) {
  const CancelTest& cancel = closure.options.cancel;
  const MetricReference& reference = closure.reference;
  if (cancel && cancel()) return Stop::cancel();
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  std::optional<double> score;
  const bool whole = reference.regions.size() == 1 &&
                     reference.regions[0] == MetricRegion{0, 0, reference.canvas_width, reference.canvas_height};
  if (closure.whole && !whole && closure.decoded) {
    auto decoded = decode_jpeg_into(bytes, *closure.decoded, cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    score = closure.whole->score(*closure.decoded, test);
    // A huge picture's decode is not kept for the next: the whole encode between two verdicts
    // is the job's peak.
    if (uint64_t{closure.decoded->width} * closure.decoded->height > kStandardTryPixels)
      *closure.decoded = RgbaImage{};
  } else if (closure.whole && !whole) {
    auto decoded = as_step(decode_jpeg(bytes, cancel));
    if (!decoded.ok()) return std::move(decoded).error();
    score = closure.whole->score(*decoded, test);
  } else if (whole && closure.decoded) {
    auto decoded = decode_jpeg_into(bytes, *closure.decoded, cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    score = compare_images(reference, *closure.decoded, test);
  } else if (whole) {
    auto decoded = as_step(decode_jpeg(bytes, cancel));
    if (!decoded.ok()) return std::move(decoded).error();
    score = compare_images(reference, *decoded, test);
  } else {
    // A large picture is scored on tiles: only they are decoded, not the whole canvas.
    std::vector<RgbaImage> own;
    std::vector<RgbaImage>& parts = closure.parts ? *closure.parts : own;
    auto decoded = decode_jpeg_regions_into(bytes, reference.regions, reference.canvas_width,
                                            reference.canvas_height, parts, cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    score = compare_region_images(reference, parts, test);
  }
  if (!score) return Stop::cancel();
  return *score;
}

// True when the closure's scores come from the whole picture while its probes saw tiles: each
// score then costs a whole decode and comparison, so settling and landing stop sooner.
bool costly_verdict(const JpegSearchClosure& closure) {
  const MetricReference& r = closure.reference;
  return closure.whole && !(r.regions.size() == 1 && r.regions[0] == MetricRegion{0, 0, r.canvas_width, r.canvas_height});
}

// A passing candidate of the quick profile and its chroma.
struct Probed {
  Candidate candidate;
  JpegChroma chroma;
};

// A settled encode and the quality and score of the last encode before it that missed.
struct Settled {
  Candidate candidate;
  std::optional<std::pair<uint32_t, double>> miss;
  size_t miss_bytes = 0;  // the bytes of that encode, 0 when not known
};

// Whether a missing encode can still win by stepping up to `next` (a forecast of its passing
// quality and of the bytes there against the ceiling).
using CanStepUp = std::function<StopOr<bool>(const Candidate& miss, uint32_t next)>;
// The quality a missing encode steps up to, when a forecast gives one.
using AimUp = std::function<std::optional<uint32_t>(const Candidate& miss)>;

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
// steps. `aim_up`, when it gives a higher quality for a miss, is the step instead. `seen`, when set, records each score by quality.
// With `finer_dc_first`, no step from a coarser luma DC step passes the lowest quality of
// kWholeStartDcStep (jpeg_finer_dc_cap).
StopOr<Settled> settle(const JpegSearchClosure& closure, ImageEncodeOptions& options,
                       uint32_t quality, JpegChroma chroma, std::string first,
                       JpegProfile best = JpegProfile::best, size_t limit = SIZE_MAX,
                       int steps = kSettleSteps, const CanStepUp& can_step_up = {},
                       const AimUp& aim_up = {}, std::map<uint32_t, double>* seen = nullptr,
                       bool finer_dc_first = false) {
  double slope = kSettleSlope;
  std::optional<std::pair<uint32_t, double>> last;
  std::optional<std::pair<uint32_t, size_t>> last_bytes;  // the quality and bytes of the encode before
  std::string bytes = std::move(first);
  const auto missed_bytes = [&]() -> size_t {
    return last && last_bytes && last_bytes->first == last->first ? last_bytes->second : 0;
  };
  for (int step = 0;; ++step) {
    // A step aims just over the goal, so one at or over the ceiling cannot land back under it:
    // with a whole-picture verdict it is not scored (the last miss's score stands for it).
    if (step > 0 && last && bytes.size() >= limit && costly_verdict(closure))
      return Settled{Candidate{std::move(bytes), last->second, quality}, last};
    auto score = score_step(closure, bytes);
    if (!score.ok()) return std::move(score).error();
    if (seen) (*seen)[quality] = *score;
    Candidate out{std::move(bytes), *score, quality};
    // A step up only adds bytes to a miss already at the ceiling (`limit`).
    if (options.goal.passes(out.score) || quality >= 100 || step == steps || out.bytes.size() >= limit)
      return Settled{std::move(out), last, missed_bytes()};
    if (last && out.quality > last->first) {
      const double seen = (out.score - last->second) / double(out.quality - last->first);
      // A step that gained next to nothing says the chroma choice cannot reach the goal; so does
      // one whose gain, kept up (kSettleReachFactor times over) to quality 100, falls short.
      if (costly_verdict(closure) &&
          (!(out.score - last->second >= kSettleFlat) ||
           !(out.score + kSettleReachFactor * seen * double(100 - out.quality) >= options.goal.score - kScoreTolerance)))
        return Settled{std::move(out), last, missed_bytes()};
      if (std::isfinite(seen)) slope = std::clamp(seen, kSettleSlopeMin, kSettleSlope);
    }
    const double gap = jpeg_settle_aim(options.goal.score, costly_verdict(closure)) - out.score;
    const double rise = std::isfinite(gap) ? std::clamp(std::ceil(gap / slope), 1.0, kSettleRiseMax) : 1.0;
    const std::optional<uint32_t> aimed = aim_up ? aim_up(out) : std::nullopt;
    quality = aimed && *aimed > out.quality ? std::min<uint32_t>(100, *aimed)
                                            : std::min<uint32_t>(100, quality + static_cast<uint32_t>(rise));
    if (finer_dc_first) quality = jpeg_finer_dc_cap(out.quality, quality);
    if (can_step_up && limit != SIZE_MAX && costly_verdict(closure)) {
      auto can = can_step_up(out, quality);
      if (!can.ok()) return std::move(can).error();
      if (!*can) return Settled{std::move(out), last, missed_bytes()};
    }
    // With a costly verdict, a step whose bytes, foretold from the growth between the last two
    // encodes, come well over the ceiling is not made: it could not be kept.
    if (costly_verdict(closure) && limit != SIZE_MAX && last_bytes && last_bytes->first < out.quality &&
        last_bytes->second > 0) {
      const double growth = std::log(double(out.bytes.size()) / double(last_bytes->second)) /
                            double(out.quality - last_bytes->first);
      const double foretold = double(out.bytes.size()) * std::exp(growth * double(quality - out.quality));
      if (foretold >= kCeilingSlack * double(limit)) return Settled{std::move(out), last, missed_bytes()};
    }
    last_bytes = std::pair{out.quality, out.bytes.size()};
    last = std::pair{out.quality, out.score};
    if (options.cancelled()) return Stop::cancel();
    auto made = encode_step(closure, float(quality), chroma, best);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    bytes = std::move(*made);
  }
}

// A settle that passed more than one quality above its last miss lands over the goal by up to
// a step's worth: the quality that the line through the two gives for the passing score plus
// kSettleMargin is encoded and scored once, and kept when it passes in fewer bytes.
std::optional<uint32_t> settle_back_quality(const QualityGoal& goal, const Settled& settled) {
  const Candidate& above = settled.candidate;
  if (!settled.miss || !goal.passes(above.score)) return std::nullopt;
  const auto [below, below_score] = *settled.miss;
  if (above.quality <= below + 1) return std::nullopt;
  const double passing = goal.score - kScoreTolerance + kSettleMargin;
  const double slope = (above.score - below_score) / double(above.quality - below);
  const double rise = std::ceil((passing - below_score) / slope);
  if (!(slope > 0) || !std::isfinite(rise)) return std::nullopt;
  const uint32_t quality = below + static_cast<uint32_t>(std::clamp(rise, 1.0, 100.0));
  if (quality >= above.quality) return std::nullopt;
  return quality;
}

StopOr<Candidate> settle_back(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                              Settled settled, JpegProfile best = JpegProfile::best,
                              std::map<uint32_t, double>* seen = nullptr) {
  Candidate& above = settled.candidate;
  const std::optional<uint32_t> back = settle_back_quality(options.goal, settled);
  if (!back) return std::move(above);
  const uint32_t quality = *back;
  if (options.cancelled()) return Stop::cancel();
  auto made = jpeg_candidate(closure, int32_t(quality), chroma, best);
  if (!made.ok()) return std::move(made).error();
  count_probe(options);
  if (seen) (*seen)[quality] = made->score;
  if (!options.goal.passes(made->score) || made->bytes.size() >= above.bytes.size())
    return std::move(above);
  return Candidate{std::move(made->bytes), made->score, quality};
}

// A candidate still more than kLandSlack over the goal (a picture scored whole only) tries its
// quality's DC steps with coarser AC ones: the AC quality on the line through the last two
// encodes (kFinerDcSlope at first) that aims kLandAim over the goal. A smaller passing encode
// replaces the candidate; the first that lands within kLandSlack ends the steps.
StopOr<Candidate> land_finer_dc(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                                Candidate above, JpegProfile profile) {
  const MetricReference& r = closure.reference;
  const bool whole = r.regions.size() == 1 && r.regions[0] == MetricRegion{0, 0, r.canvas_width, r.canvas_height};
  const double target = options.goal.score;
  if (!whole || !options.goal.passes(above.score) || !(above.score > target + kLandSlack)) return above;
  const uint32_t dc = above.quality;
  if (dc <= kLow || dc > 100) return above;
  const int64_t floor = std::max<int64_t>(kLow, int64_t(dc) - int64_t(kFinerDcReach));
  std::optional<std::pair<int64_t, double>> miss;
  for (int step = 0; step < kFinerDcSteps && above.score > target + kLandSlack; ++step) {
    const int64_t hi = above.quality;
    const double slope = miss ? (above.score - miss->second) / double(hi - miss->first) : kFinerDcSlope;
    if (!(slope > 0)) break;
    const double drop = std::ceil((above.score - target - kLandAim) / slope);
    int64_t ac = hi - int64_t(std::isfinite(drop) ? std::clamp(drop, 1.0, 100.0) : 1.0);
    ac = std::max(ac, floor);
    if (miss && ac <= miss->first) ac = (miss->first + hi) / 2;
    if (ac >= hi || (miss && ac <= miss->first)) break;
    if (options.cancelled()) return Stop::cancel();
    auto bytes = encode_step(closure, float(ac), chroma, profile, int(dc));
    if (!bytes.ok()) return std::move(bytes).error();
    auto score = score_step(closure, *bytes);
    if (!score.ok()) return std::move(score).error();
    count_probe(options);
    if (!options.goal.passes(*score)) {
      miss = std::pair{ac, *score};
      continue;
    }
    if (bytes->size() >= above.bytes.size()) break;
    above = Candidate{std::move(*bytes), *score, uint32_t(ac)};
  }
  return above;
}

// A passing encode more than kLandSlack over the goal is brought down while a lower quality
// still passes: the quality the line through the nearest miss gives for the goal (when there is
// one; halfway to the miss when the line gives the passing quality), else the slope seen so far
// (kSettleSlope at first), aimed kLandAim over the goal. At most kLandSteps encodes; a smaller
// passing one replaces the candidate. With a costly verdict no step makes the luma DC step a
// third coarser or more: on smooth skies that alone took 4 to 6 points off (quality 90 to 89,
// step 3 to 4, on five wallpaper photos, every such step a miss). Still over kLandSlack, it ends
// in land_finer_dc.
StopOr<Candidate> land(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                       Candidate above, std::optional<std::pair<uint32_t, double>> miss,
                       JpegProfile best = JpegProfile::best) {
  const double target = options.goal.score;
  double slope = kSettleSlope;
  for (int step = 0; step < kLandSteps; ++step) {
    if (!options.goal.passes(above.score) || !(above.score > target + kLandSlack)) break;
    if (above.quality <= kLow || above.quality > 100) break;
    const double aim = target + kLandAim;
    int64_t quality;
    if (miss && miss->first < above.quality) {
      const double line = (above.score - miss->second) / double(above.quality - miss->first);
      if (!(line > 0)) break;
      const double rise = std::ceil((aim - miss->second) / line);
      quality = int64_t(miss->first) + int64_t(std::isfinite(rise) ? std::clamp(rise, 1.0, 100.0) : 1.0);
    } else {
      const double drop = std::floor((above.score - aim) / slope);
      quality = int64_t(above.quality) - int64_t(std::isfinite(drop) ? std::clamp(drop, 1.0, 30.0) : 1.0);
    }
    // Scores bend between a miss and the pass: where the line gives the passing quality itself,
    // the qualities between the two are bisected.
    if (miss && quality >= int64_t(above.quality)) quality = (int64_t(miss->first) + int64_t(above.quality)) / 2;
    quality = std::max<int64_t>(quality, kLow);
    if (costly_verdict(closure))
      quality = std::max<int64_t>(quality, jpeg_gentle_dc_floor(int(above.quality)));
    if (quality >= int64_t(above.quality) || (miss && quality <= int64_t(miss->first))) break;
    if (options.cancelled()) return Stop::cancel();
    auto made = jpeg_candidate(closure, int32_t(quality), chroma, best);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    const double seen = (above.score - made->score) / double(int64_t(above.quality) - quality);
    if (std::isfinite(seen) && seen > 0) slope = std::clamp(seen, kSettleSlopeMin, 5.0);
    if (!options.goal.passes(made->score)) {
      // Scores fall steeply under a passing quality on some pictures: with a costly verdict the
      // first miss ends the landing.
      if (costly_verdict(closure)) break;
      miss = std::pair{uint32_t(quality), made->score};
      continue;
    }
    if (made->bytes.size() >= above.bytes.size()) break;
    above = Candidate{std::move(made->bytes), made->score, uint32_t(quality)};
  }
  return land_finer_dc(closure, options, chroma, std::move(above), best);
}

// The standard tables' encodes of one chroma by quality, kept from one budget to the next:
// sequential probes, their scores and standard-profile encodes.
struct StandardTables {
  JpegChroma chroma = JpegChroma::half;
  std::map<uint32_t, std::string> sequential, written;
  std::map<uint32_t, double> scores;
  // When set, the score the quick probes foretell at a sequential probe's bytes
  // (jpeg_score_at_bytes): one foretold more than kStandardReach under the passing line is not
  // scored.
  std::function<std::optional<double>(size_t bytes)> foretell;

  // The highest quality under `quality` whose score missed the goal, and that score.
  std::optional<std::pair<uint32_t, double>> miss_under(const QualityGoal& goal, uint32_t quality) const {
    std::optional<std::pair<uint32_t, double>> out;
    for (const auto& [q, score] : scores)
      if (q < quality && !goal.passes(score)) out = std::pair{q, score};
    return out;
  }
};

// With the standard tables, no trellis and no deringing, an encode decodes to its sequential
// probe's pixels. The highest quality whose estimated size stays under `budget` (the best-profile
// encode's bytes) is written in the standard profile and, when that fits, its probe is scored;
// when it passes, that encode is the candidate. The estimate is the sequential size times
// kStandardShrink; when the probe fails, the shrink the written encode shows (flat graphics
// shrink far more) may allow a higher quality, tried once more. Where mozjpeg's tables need more
// bytes than the standard ones (high qualities, some graphics) it is the smaller candidate. No
// quality is encoded or scored twice across budgets.
StopOr<std::optional<Candidate>> standard_candidate(const JpegSearchClosure& closure, ImageEncodeOptions& options,
                                                    StandardTables& tables, size_t budget) {
  using Found = std::optional<Candidate>;
  auto cached = [&](std::map<uint32_t, std::string>& slots, uint32_t quality,
                    JpegProfile profile) -> StopOr<const std::string*> {
    auto& slot = slots[quality];
    if (slot.empty()) {
      if (options.cancelled()) return Stop::cancel();
      auto bytes = encode_step(closure, float(quality), tables.chroma, profile);
      if (!bytes.ok()) return std::move(bytes).error();
      slot = std::move(*bytes);
    }
    return &slot;
  };
  // The highest quality in [lo, hi] whose estimate fits, lo - 1 when none does.
  auto highest_fitting = [&](uint32_t lo, uint32_t hi, double shrink) -> StopOr<uint32_t> {
    while (lo <= hi) {
      const uint32_t mid = (lo + hi) / 2;
      auto bytes = cached(tables.sequential, mid, JpegProfile::sequential);
      if (!bytes.ok()) return std::move(bytes).error();
      if (double((*bytes)->size()) * shrink <= double(budget)) lo = mid + 1;
      else hi = mid - 1;
    }
    return hi;
  };
  // The quality's standard-profile encode when it fits and its probe passes.
  auto try_quality = [&](uint32_t quality) -> StopOr<Found> {
    auto written = cached(tables.written, quality, JpegProfile::standard);
    if (!written.ok()) return std::move(written).error();
    if ((*written)->size() > budget) return Found{};
    auto known = tables.scores.find(quality);
    if (known == tables.scores.end()) {
      if (tables.foretell) {
        const std::optional<double> foretold = tables.foretell(tables.sequential[quality].size());
        if (foretold && *foretold + kStandardReach < options.goal.score - kScoreTolerance) return Found{};
      }
      auto score = score_step(closure, tables.sequential[quality]);
      if (!score.ok()) return std::move(score).error();
      count_probe(options);
      known = tables.scores.emplace(quality, *score).first;
    }
    if (!options.goal.passes(known->second)) return Found{};
    return Found{Candidate{**written, known->second, quality}};
  };
  auto first = highest_fitting(kLow, kHighScore, kStandardShrink);
  if (!first.ok()) return std::move(first).error();
  if (*first < kLow) return Found{};
  const uint32_t quality = *first;
  auto made = try_quality(quality);
  if (!made.ok() || *made || quality >= kHighScore) return made;
  const double shrink = double(tables.written[quality].size()) / double(tables.sequential[quality].size());
  if (shrink >= kStandardShrink) return Found{};
  auto higher = highest_fitting(quality + 1, kHighScore, shrink);
  if (!higher.ok()) return std::move(higher).error();
  if (*higher <= quality) return Found{};
  return try_quality(*higher);
}

// The bands' score of an encode of them: decoded and scored whole, band of rows by band of
// rows (banded_ssimulacra2), against black and white for translucent bands as a verdict does.
StopOr<double> bands_score(const RgbaImage& bands, bool translucent, const std::string& bytes,
                           const CancelTest& cancel) {
  auto decoded = as_step(decode_jpeg(bytes, cancel));
  if (!decoded.ok()) return std::move(decoded).error();
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  auto score = banded_ssimulacra2(bands, *decoded, translucent, 0.0f, test);
  if (score && translucent) {
    const auto white = banded_ssimulacra2(bands, *decoded, true, 1.0f, test);
    score = white ? std::optional<double>(std::fmin(*score, *white)) : std::nullopt;
  }
  if (!score) return Stop::cancel();
  return std::clamp(*score, -100.0, 100.0);
}

}  // namespace

std::optional<uint32_t> jpeg_passing_forecast(const std::map<uint32_t, double>& sample, uint32_t quality,
                                              double score, double pass) {
  if (sample.size() < 2 || !std::isfinite(score)) return std::nullopt;
  const auto slope = [](const auto& a, const auto& b) {
    return std::max((b.second - a.second) / (double(b.first) - double(a.first)), kForecastSlopeMin);
  };
  const auto line = [&](uint32_t q) {
    const auto above = sample.lower_bound(q);
    if (above == sample.end()) {
      const auto top = std::prev(sample.end());
      return top->second + slope(*std::prev(top), *top) * (double(q) - double(top->first));
    }
    if (above->first == q) return above->second;
    if (above == sample.begin()) {
      const auto second = std::next(above);
      return above->second - slope(*above, *second) * (double(above->first) - double(q));
    }
    const auto below = std::prev(above);
    const double t = (double(q) - double(below->first)) / (double(above->first) - double(below->first));
    return below->second + t * (above->second - below->second);
  };
  const double from = line(quality);
  for (uint32_t q = quality + 1; q <= 100; ++q)
    if (score + line(q) - from >= pass) return q;
  return std::nullopt;
}

uint32_t jpeg_whole_start(uint32_t quality, double sample_score, double pass) {
  const int step = jpeg_luma_dc_step(int(quality));
  if (step > kWholeStartDcStep || !(sample_score >= pass + kWholeStartSlack)) return quality;
  uint32_t out = quality;
  while (out > 1 && quality - (out - 1) <= kWholeStartDrop && jpeg_luma_dc_step(int(out) - 1) == step) --out;
  return out;
}

uint32_t jpeg_finer_dc_cap(uint32_t from, uint32_t to) {
  if (jpeg_luma_dc_step(int(from)) <= kWholeStartDcStep) return to;
  for (uint32_t q = from + 1; q < to; ++q)
    if (jpeg_luma_dc_step(int(q)) <= kWholeStartDcStep) return q;
  return to;
}

double jpeg_settle_aim(double goal, bool whole_verdict) {
  return whole_verdict ? goal - kScoreTolerance + kSettleMargin : goal + 0.25;
}

uint32_t jpeg_sample_best_start(uint32_t quality, double quick_score, double goal, double pass) {
  if (!(quick_score < pass + kTrellisLossFloor)) return quality;
  const double gap = goal + 0.25 - (quick_score - kTrellisLoss);
  const double rise = std::clamp(std::ceil(gap / kSettleSlope), 1.0, kSettleRiseMax);
  return std::min<uint32_t>(100, quality + uint32_t(rise));
}

bool jpeg_step_back_moot(uint32_t passed, double score, uint32_t back, double pass) {
  return back < passed && jpeg_luma_dc_step(int(back)) == jpeg_luma_dc_step(int(passed)) &&
         jpeg_whole_start(passed, score, pass) <= back;
}

std::optional<double> jpeg_score_at_bytes(const std::map<uint32_t, double>& scores,
                                          const std::map<uint32_t, size_t>& bytes_by_quality, double bytes) {
  std::vector<std::pair<double, double>> line;  // log bytes, score
  for (const auto& [q, score] : scores) {
    const auto b = bytes_by_quality.find(q);
    if (b != bytes_by_quality.end() && b->second > 0 && std::isfinite(score))
      line.emplace_back(std::log(double(b->second)), score);
  }
  std::sort(line.begin(), line.end());
  if (line.size() < 2 || !(bytes > 0)) return std::nullopt;
  const double at = std::log(bytes);
  size_t i = 1;
  while (i + 1 < line.size() && line[i].first < at) ++i;
  const auto& [x0, y0] = line[i - 1];
  const auto& [x1, y1] = line[i];
  if (!(x1 > x0)) return std::nullopt;
  return y0 + (y1 - y0) * (at - x0) / (x1 - x0);
}

std::optional<double> jpeg_bytes_at_score(const std::map<uint32_t, double>& scores,
                                          const std::map<uint32_t, size_t>& bytes_by_quality, uint32_t passing,
                                          double bytes, double score, double pass, double pace) {
  const auto top = scores.find(passing);
  if (top == scores.end() || top == scores.begin() || !bytes_by_quality.contains(passing)) return std::nullopt;
  const auto below = std::prev(top);
  if (!bytes_by_quality.contains(below->first)) return std::nullopt;
  const double gain = top->second - below->second;
  const double growth =
      std::log(double(bytes_by_quality.at(passing)) / double(std::max<size_t>(bytes_by_quality.at(below->first), 1))) /
      gain;
  if (!(gain > 0) || !std::isfinite(growth) || !(growth > 0)) return std::nullopt;
  return bytes * std::exp(pace * growth * std::max(pass - score, 0.0));
}

StopOr<Encoded> jpeg_candidate(const JpegSearchClosure& closure, int32_t quality, JpegChroma chroma,
                               JpegProfile profile) {
  auto bytes = encode_step(closure, static_cast<float>(quality), chroma, profile);
  if (!bytes.ok()) return std::move(bytes).error();
  auto score = score_step(closure, *bytes);
  if (!score.ok()) return std::move(score).error();
  return Encoded{std::move(*bytes), *score};
}

StopOr<std::optional<JpegBandSteer>> steer_jpeg_by_bands(const JpegSearchClosure& across,
                                                          ImageEncodeOptions& options, uint32_t quality,
                                                          JpegChroma chroma, JpegProfile best) {
  using Found = std::optional<JpegBandSteer>;
  const bool translucent = has_translucent_pixel(across.image8);
  const double goal = options.goal.score;
  std::optional<std::pair<uint32_t, double>> miss, pass;
  std::optional<size_t> pass_bytes;
  double slope = kSettleSlope;
  for (int step = 0; step < kBandSteerSteps; ++step) {
    if (options.cancelled()) return Stop::cancel();
    auto bytes = encode_step(across, float(quality), chroma, best);
    if (!bytes.ok()) return std::move(bytes).error();
    count_probe(options);
    auto score = bands_score(across.image8, translucent, *bytes, options.cancel);
    if (!score.ok()) return std::move(score).error();
    const auto seen_from = [&](const std::optional<std::pair<uint32_t, double>>& other) {
      return (*score - other->second) / (double(quality) - double(other->first));
    };
    if (options.goal.passes(*score)) {
      if (miss && quality > miss->first && std::isfinite(seen_from(miss)) && seen_from(miss) > 0)
        slope = std::clamp(seen_from(miss), kSettleSlopeMin, 5.0);
      pass = std::pair{quality, *score};
      pass_bytes = bytes->size();
      if (!(*score > goal + kLandSlack) || quality <= kLow) break;
      const double drop = std::floor((*score - goal - kLandAim) / slope);
      int64_t next = int64_t(quality) - int64_t(std::isfinite(drop) ? std::clamp(drop, 1.0, 30.0) : 1.0);
      if (miss && next <= int64_t(miss->first)) next = (int64_t(miss->first) + quality) / 2;
      next = std::max<int64_t>(next, kLow);
      if (next >= int64_t(quality) || (miss && next <= int64_t(miss->first))) break;
      quality = uint32_t(next);
      continue;
    }
    if (quality >= 100) break;
    if (miss && miss->first < quality) {
      const double seen = seen_from(miss);
      // A step that gained next to nothing, or whose gain kept up to quality 100 falls short:
      // the goal is out of reach.
      if (!pass && (!(*score - miss->second >= kSettleFlat) ||
                    !(*score + kSettleReachFactor * seen * double(100 - quality) >= goal - kScoreTolerance)))
        break;
      if (std::isfinite(seen)) slope = std::clamp(seen, kSettleSlopeMin, kSettleSlope);
    }
    miss = std::pair{quality, *score};
    uint32_t next;
    if (pass) {
      next = (miss->first + pass->first) / 2;
      if (next <= miss->first) break;
    } else {
      const double gap = goal + 0.25 - *score;
      const double rise = std::isfinite(gap) ? std::clamp(std::ceil(gap / slope), 1.0, kSettleRiseMax) : 1.0;
      next = std::min<uint32_t>(100, quality + uint32_t(rise));
    }
    quality = next;
  }
  if (!pass) return Found{};
  return Found{JpegBandSteer{pass->first, *pass_bytes}};
}

// The search of search_jpeg. With `only`, that passing probe is settled and landed without a
// search of its own; else, when the other chroma's passing probe is within kChromaProbeSlack
// of the chosen one's bytes, it is handed back in `runner_up` (pictures scored whole only).
static StopOr<std::vector<Candidate>> search_jpeg_choice(ImageEncodeOptions& options, const RgbaImage& image,
                                                         const KeptMetadata& kept, std::optional<size_t> ceiling,
                                                         std::optional<uint32_t> start, const Probed* only,
                                                         std::optional<Probed>* runner_up,
                                                         const SmallerCeiling& smaller) {
  // The ceiling a passing standard encode lands under, whatever `smaller` gives later.
  const std::optional<size_t> first_ceiling = ceiling;
  std::optional<RgbaImage> copy;
  const RgbaImage& image8 = eight_bit(image, copy);
  // Probes are steered by the metric's reference (seven tiles of a large picture); what the
  // search hands back is scored on the whole picture.
  MetricReference reference = prepare_reference(image);
  WholeScorer whole(image, &reference);
  RgbaImage decoded;
  const bool full_chroma = looks_like_graphics(image8);
  JpegBandScans band_scans(image8);
  const JpegSearchClosure closure{image8, kept, options, reference, &whole, &decoded, nullptr, false, &band_scans};
  const JpegSearchClosure steer{image8, kept, options, reference};

  if (options.goal.mode == QualityGoal::Mode::lossless) {
    auto made = jpeg_candidate(closure, 100, chroma_of(full_chroma));
    if (!made.ok()) return std::move(made).error();
    return std::vector<Candidate>{Candidate{std::move(made->bytes), made->score, 100}};
  }

  // A Bytes search measures every probe as written; a Score search probes with the quick
  // profile and settles its choice with the best one.
  const bool score_goal = options.goal.mode == QualityGoal::Mode::score;
  const bool huge = uint64_t{image.width} * image.height > kStandardTryPixels;
  // A picture scored on tiles probes its sample (none when it is scored whole).
  std::optional<JpegSample> sample;
  // The sample takes the tiles' planes: the whole picture is then scored whole only.
  if (score_goal) sample = jpeg_sample(image8, std::move(reference));
  // What the probes encode and score: the sample, or the picture itself.
  std::vector<RgbaImage> sample_parts;  // the sample's tiles of each probe
  // The sample's encodes are scored and weighed against each other only, never kept: they skip
  // mozjpeg's scan search.
  const JpegSearchClosure probes = sample ? JpegSearchClosure{sample->image, kept, options, sample->reference,
                                                              nullptr, nullptr, &sample_parts, true}
                                          : score_goal ? closure : steer;
  const JpegProfile profile = score_goal ? JpegProfile::probe : JpegProfile::best;
  const uint32_t low = score_goal ? kLow : kLowBytes;
  // The best profile as the whole picture affords it: the sample encodes as the picture will.
  const auto best_for = [&](JpegChroma chroma) {
    return affordable_profile(JpegProfile::best, image8.width, image8.height, image8.grey, chroma);
  };
  // The quick probes' scores by chroma and quality (on the sample when there is one).
  std::map<JpegChroma, std::map<uint32_t, double>> probed;
  std::map<uint32_t, size_t> half_bytes;  // the 4:2:0 quick probes' bytes by quality
  const auto probe_at = [&](uint32_t quality, JpegChroma chroma, JpegProfile with) {
    auto made = jpeg_candidate(probes, static_cast<int32_t>(quality), chroma, with);
    if (made.ok() && with == JpegProfile::probe) {
      probed[chroma][quality] = made->score;
      if (chroma == JpegChroma::half) half_bytes[quality] = made->bytes.size();
    }
    return made;
  };
  auto search = [&](JpegChroma chroma, JpegProfile with, uint32_t start = kStart) {
    const CandidateFunction probe = [&, chroma, with](uint32_t quality, bool) {
      return probe_at(quality, chroma, with);
    };
    return search_quality(options, low, score_goal ? kHighScore : kHigh, start, probe, Finish{});
  };
  // A Score search whose first probe, at `start`, is made already.
  auto search_from = [&](JpegChroma chroma, uint32_t start, Encoded first) {
    std::optional<Encoded> held = std::move(first);
    const CandidateFunction probe = [&, chroma, start](uint32_t quality, bool) -> StopOr<Encoded> {
      if (held && quality == start) {
        Encoded out = std::move(*held);
        held.reset();
        return out;
      }
      return probe_at(quality, chroma, profile);
    };
    return search_quality(options, low, kHighScore, start, probe, Finish{});
  };
  // A drawing on flat ground searches at 4:2:2 with coarser chroma steps, then at 4:4:4 with
  // coarser ones still and at plain 4:4:4; 4:2:0 blurs the colour of its thin lines and small
  // marks. A picture scored on tiles needs coloured marks too: on 16 wallpaper photos over 4 MP
  // that look flat (smooth skies) those searches never won, two outputs ending 3 and 4 % larger.
  const bool drawn = score_goal && !full_chroma && !image8.grey && looks_like_flat_drawing(image8) &&
                     (!sample || has_colour_marks(image8));
  const JpegChroma first_chroma = drawn ? JpegChroma::wide : chroma_of(full_chroma);
  const uint32_t first_start = score_goal && start ? std::clamp<uint32_t>(*start, low, kHighScore) : kStart;
  auto winner = only ? StopOr<std::optional<Candidate>>(std::optional<Candidate>{})
                     : search(first_chroma, profile, first_start);
  if (!winner.ok()) return std::move(winner).error();
  if (!score_goal) {
    if (!*winner) return std::vector<Candidate>{};
    Candidate& found = **winner;
    if (!metric_scores_whole(image.width, image.height)) {
      auto score = score_step(closure, found.bytes);
      if (!score.ok()) return std::move(score).error();
      found.score = *score;
    }
    return std::vector<Candidate>{std::move(found)};
  }

  std::vector<Probed> passing;
  if (*winner) passing.push_back({std::move(**winner), first_chroma});
  if (only) {
    passing.push_back(*only);
  } else if (first_chroma == JpegChroma::half && (passing.empty() || passing[0].candidate.quality >= kHigh)) {
    // Saturated colour that 4:2:0 blurs can keep a photo from the target below quality 95: the
    // search runs again at 4:4:4 over its own range, from the usual start (it needs far less
    // quality than 4:2:0 there).
    if (options.cancelled()) return Stop::cancel();
    auto full = search(JpegChroma::full, profile);
    if (!full.ok()) return std::move(full).error();
    if (*full) passing.push_back({std::move(**full), JpegChroma::full});
  } else if (drawn) {
    // Searched from the 4:2:2 winner's quality. Colour that 4:2:2 cannot keep below quality 95
    // is too fine for coarse chroma steps too: plain 4:4:4 is searched alone then.
    const bool fine = passing.empty() || passing[0].candidate.quality >= kHigh;
    const uint32_t start = passing.empty() ? kStart : passing[0].candidate.quality;
    for (const JpegChroma other : {JpegChroma::coarse, JpegChroma::full}) {
      if ((fine || start > kCoarseChromaTop) && other == JpegChroma::coarse) continue;
      if (options.cancelled()) return Stop::cancel();
      auto found = search(other, profile, start);
      if (!found.ok()) return std::move(found).error();
      if (*found) passing.push_back({std::move(**found), other});
    }
    // Smooth gradients with few marks keep best in plain 4:2:0: one probe a few qualities under
    // the 4:2:2 winner's decides whether it is searched.
    if (!passing.empty() && passing[0].chroma == JpegChroma::wide) {
      if (options.cancelled()) return Stop::cancel();
      const uint32_t half_start = std::max(low, start > kFullChromaDrop ? start - kFullChromaDrop : low);
      auto first = probe_at(half_start, JpegChroma::half, profile);
      if (!first.ok()) return std::move(first).error();
      if (first->score >= options.goal.score - kDrawnHalfReach) {
        auto found = search_from(JpegChroma::half, half_start, std::move(*first));
        if (!found.ok()) return std::move(found).error();
        if (*found) passing.push_back({std::move(**found), JpegChroma::half});
      } else {
        count_probe(options);
      }
    }
  } else if (!passing.empty() && first_chroma == JpegChroma::half) {
    // 4:4:4 reaches the same score a few qualities lower, sometimes in fewer bytes: one probe at
    // the quality it is predicted to need decides. Failing there in more bytes, it cannot win;
    // else its search starts there. On a sample, failing in fewer bytes, it is searched only
    // where its bytes, grown to the passing line kFullChromaPace times as fast as 4:2:0's grow
    // per score point, stay under the 4:2:0 winner's (on 30 wallpaper photos over 4 MP such a
    // search never won).
    if (options.cancelled()) return Stop::cancel();
    const Candidate& sub = passing[0].candidate;
    const uint32_t start = std::max(low, sub.quality > kFullChromaDrop ? sub.quality - kFullChromaDrop : low);
    auto first = probe_at(start, JpegChroma::full, profile);
    if (!first.ok()) return std::move(first).error();
    bool can_win = options.goal.passes(first->score) || first->bytes.size() < sub.bytes.size();
    if (can_win && sample && !options.goal.passes(first->score)) {
      const auto foretold = jpeg_bytes_at_score(probed[JpegChroma::half], half_bytes, sub.quality,
                                                double(first->bytes.size()), first->score,
                                                options.goal.score - kScoreTolerance, kFullChromaPace);
      can_win = !foretold || *foretold < double(sub.bytes.size());
    }
    if (can_win) {
      auto found = search_from(JpegChroma::full, start, std::move(*first));
      if (!found.ok()) return std::move(found).error();
      if (*found) passing.push_back({std::move(**found), JpegChroma::full});
    } else {
      count_probe(options);
    }
  } else if (!passing.empty()) {
    // The other chroma at the winner's quality, scored only when it is the smaller: a larger
    // one is never chosen.
    if (options.cancelled()) return Stop::cancel();
    const uint32_t quality = passing[0].candidate.quality;
    auto other = encode_step(probes, float(quality), chroma_of(!full_chroma), profile);
    if (!other.ok()) return std::move(other).error();
    count_probe(options);
    if (other->size() < passing[0].candidate.bytes.size()) {
      auto score = score_step(probes, *other);
      if (!score.ok()) return std::move(score).error();
      if (options.goal.passes(*score))
        passing.push_back({Candidate{std::move(*other), *score, quality}, chroma_of(!full_chroma)});
    }
  }
  if (runner_up && first_chroma == JpegChroma::half && !sample && passing.size() == 2) {
    // The quick profile's bytes rank the chroma choices roughly: trellis and the standard tables
    // shrink 4:4:4 by a larger share, so a close second is settled too.
    const Probed& small = passing[0].candidate.bytes.size() <= passing[1].candidate.bytes.size() ? passing[0] : passing[1];
    const Probed& large = &small == &passing[0] ? passing[1] : passing[0];
    if (double(large.candidate.bytes.size()) <= kChromaProbeSlack * double(small.candidate.bytes.size()))
      *runner_up = large;
  }
  bool best_searched = false;  // the winner's score is a best-profile encode's, not a quick probe's
  if (passing.empty()) {
    // Where no quick probe passes, trellis quantisation may still reach the goal (it can score
    // far above them on small saturated details): the best profile searches at 4:4:4 itself.
    if (options.cancelled()) return Stop::cancel();
    auto best = search(JpegChroma::full, best_for(JpegChroma::full));
    if (!best.ok()) return std::move(best).error();
    if (!*best) return std::vector<Candidate>{};
    if (!sample) return std::vector<Candidate>{std::move(**best)};
    passing.push_back({std::move(**best), JpegChroma::full});  // encoded whole below
    best_searched = true;
  }
  // The best profile's encode of the chosen probe's quality and chroma (on the sample when
  // there is one).
  std::optional<std::string> best_encode;
  // The best profile's search made that encode already.
  if (best_searched) best_encode = passing[0].candidate.bytes;
  auto by_size = [](const Probed& a, const Probed& b) { return a.candidate.bytes.size() < b.candidate.bytes.size(); };
  if (drawn && passing.size() > 1) {
    // Trellis quantisation shrinks the chroma choices by different shares, so their
    // best-profile encodes decide, between the probes within kDrawnProbeSlack of the smallest.
    const double smallest = double(std::min_element(passing.begin(), passing.end(), by_size)->candidate.bytes.size());
    std::erase_if(passing, [&](const Probed& p) { return double(p.candidate.bytes.size()) > kDrawnProbeSlack * smallest; });
    if (passing.size() > 1) {
      for (Probed& p : passing) {
        if (options.cancelled()) return Stop::cancel();
        auto made = encode_step(probes, float(p.candidate.quality), p.chroma, best_for(p.chroma));
        if (!made.ok()) return std::move(made).error();
        count_probe(options);
        p.candidate.bytes = std::move(*made);
      }
      std::iter_swap(passing.begin(), std::min_element(passing.begin(), passing.end(), by_size));
      passing.resize(1);
      best_encode = std::move(passing[0].candidate.bytes);
    }
  }
  const Probed& chosen = *std::min_element(passing.begin(), passing.end(), by_size);
  uint32_t quality = chosen.candidate.quality;
  // A picture scored on tiles tries the standard tables on its sample, at the quality found there.
  const bool tiled = sample.has_value();
  std::optional<uint32_t> standard_quality;
  std::optional<double> foretold;  // the whole picture's best-profile bytes, by the sample
  std::optional<double> sample_best, standard_sample;  // the two candidates' scores on the sample
  std::optional<double> shift;  // the standard encode's whole score less its sample score
  bool steered_by_bands = false;  // a huge picture's quality, from its bands
  bool smaller_asked = false;
  // The whole picture's best-profile bytes foretold at kSmallerCeilingShare of the ceiling or more:
  // the smaller rewrite is made now, once (the search would end over the share where it is made
  // anyway), and its bytes are the ceiling from then on.
  const auto tighten_ceiling = [&](double foretold_bytes) -> StopOr<void> {
    if (!smaller || smaller_asked || !ceiling || foretold_bytes < kSmallerCeilingShare * double(*ceiling))
      return {};
    auto tighter = smaller();
    if (!tighter.ok()) return std::move(tighter).error();
    smaller_asked = true;
    ceiling = std::min(*ceiling, *tighter);
    return {};
  };
  std::map<uint32_t, double> sample_line;  // the best profile's scores on the sample, by quality
  if (sample) {
    // The best profile settles on the sample first, so the whole picture is encoded once where
    // the sample speaks for it; the whole encode is scored and settled again below.
    if (options.cancelled()) return Stop::cancel();
    const JpegProfile best = best_for(chosen.chroma);
    const uint32_t settled_from = quality;
    std::optional<std::pair<uint32_t, double>> foretold_miss;  // at the quick winner's quality
    if (!best_encode) {
      // A quick winner too close to the passing line for trellis to leave it passing starts the
      // best profile where a miss there would step to.
      if (!huge && !best_searched)
        quality = jpeg_sample_best_start(quality, chosen.candidate.score, options.goal.score,
                                         options.goal.score - kScoreTolerance);
      if (quality > settled_from) foretold_miss = std::pair{settled_from, chosen.candidate.score - kTrellisLoss};
      auto made = encode_step(probes, float(quality), chosen.chroma, best);
      if (!made.ok()) return std::move(made).error();
      count_probe(options);
      best_encode = std::move(*made);
    }
    auto settled = settle(probes, options, quality, chosen.chroma, std::move(*best_encode), best, SIZE_MAX,
                          kSettleSteps, {}, {}, &sample_line, true);
    best_encode.reset();
    if (!settled.ok()) return std::move(settled).error();
    // Passing at once over a foretold miss, it steps back from there as from a miss.
    if (!settled->miss && foretold_miss) settled->miss = foretold_miss;
    // The step back is not made where the whole picture starts at or under its quality anyway;
    // the standard tables' budget is then the bytes foretold there, log-linear between the
    // miss and the pass.
    const double pass_line = options.goal.score - kScoreTolerance;
    const std::optional<uint32_t> back_to = huge ? std::nullopt : settle_back_quality(options.goal, *settled);
    std::optional<double> back_bytes;
    if (back_to && jpeg_step_back_moot(settled->candidate.quality, settled->candidate.score, *back_to, pass_line)) {
      const Settled& s = *settled;
      back_bytes = double(s.candidate.bytes.size());
      if (s.miss_bytes > 0)
        back_bytes = double(s.miss_bytes) *
                     std::pow(*back_bytes / double(s.miss_bytes),
                              double(*back_to - s.miss->first) / double(s.candidate.quality - s.miss->first));
      settled->miss.reset();
    }
    auto back = settle_back(probes, options, chosen.chroma, std::move(*settled), best, &sample_line);
    if (!back.ok()) return std::move(back).error();
    quality = back->quality;
    sample_best = back->score;
    if (!huge && (chosen.chroma == JpegChroma::full || quality >= kStandardTryQuality || quality > settled_from)) {
      StandardTables sample_tables{.chroma = chosen.chroma, .sequential = {}, .written = {}, .scores = {},
                                   .foretell = {}};
      if (chosen.chroma == JpegChroma::half)
        sample_tables.foretell = [&](size_t bytes) {
          return jpeg_score_at_bytes(probed[JpegChroma::half], half_bytes, double(bytes));
        };
      const size_t budget = back_bytes ? std::max<size_t>(size_t(*back_bytes), 1) : back->bytes.size();
      auto standard = standard_candidate(probes, options, sample_tables, budget - 1);
      if (!standard.ok()) return std::move(standard).error();
      if (*standard) {
        standard_quality = (*standard)->quality;
        standard_sample = (*standard)->score;
      }
    }
    // The whole picture is first encoded at the lowest quality of the sample's luma DC step.
    if (!huge && sample_best) {
      const uint32_t plateau = jpeg_whole_start(quality, *sample_best, pass_line);
      if (plateau < quality) {
        quality = plateau;
        const auto seen = sample_line.find(quality);
        sample_best = seen != sample_line.end() ? std::optional<double>(seen->second) : std::nullopt;
      }
    }
    const std::optional<RgbaImage>& bands = band_scans.bands;
    bool use_bands = huge && bands;
    std::optional<size_t> band_best_bytes;
    if (use_bands) {
      // The whole picture is encoded at the quality its bands pass at, or not at all.
      sample.reset();
      const JpegSearchClosure across{*bands, kept, options, closure.reference, nullptr, nullptr, nullptr, false,
                                     &band_scans};
      auto steered = steer_jpeg_by_bands(across, options, quality, chosen.chroma, best);
      if (!steered.ok()) return std::move(steered).error();
      if (!*steered) return std::vector<Candidate>{};
      quality = (*steered)->quality;
      band_best_bytes = (*steered)->bytes;
      steered_by_bands = true;
    }
    if (ceiling) {
      // The whole picture's best-profile bytes, foretold by its quick probe and the share the
      // best profile takes of the quick probe on bands across the picture (the tiles hold only
      // its most detailed parts, where that share is larger). That share is under one (trellis,
      // optimised Huffman tables), so a quick probe under the ceiling foretells nothing that
      // counts (only a foretelling at or over the ceiling does): its bands are not encoded then.
      auto whole_probe = encode_step(closure, float(quality), chosen.chroma, JpegProfile::probe);
      if (!whole_probe.ok()) return std::move(whole_probe).error();
      if (whole_probe->size() >= *ceiling) use_bands = bool(bands);
      if (use_bands) {
        const JpegSearchClosure across{*bands, kept, options, closure.reference, nullptr, nullptr, nullptr, false,
                                       &band_scans};
        if (!band_best_bytes) {
          auto band_best = encode_step(across, float(quality), chosen.chroma, best);
          if (!band_best.ok()) return std::move(band_best).error();
          band_best_bytes = band_best->size();
        }
        auto band_probe = encode_step(across, float(quality), chosen.chroma, JpegProfile::probe);
        if (!band_probe.ok()) return std::move(band_probe).error();
        foretold = double(whole_probe->size()) * double(*band_best_bytes) /
                   double(std::max<size_t>(band_probe->size(), 1));
      }
      // The whole picture's encodes that cannot beat the smaller rewrite are then not made.
      if (foretold) {
        auto tightened = tighten_ceiling(*foretold);
        if (!tightened.ok()) return std::move(tightened).error();
      }
    }
    // Only the whole picture's encodes follow: a huge picture's probes give what they held back
    // to the system before the largest buffers of the job are taken. A smaller one keeps it
    // (trimming returns the free pages of every lane's heap, and the jobs fault them in again).
    sample.reset();
    if (huge) release_free_memory();
  }
  if (standard_quality) {
    if (options.cancelled()) return Stop::cancel();
    auto made = jpeg_candidate(closure, int32_t(*standard_quality), chosen.chroma, JpegProfile::standard);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    shift = made->score - *standard_sample;
    if (options.goal.passes(made->score) && made->bytes.size() < first_ceiling.value_or(SIZE_MAX)) {
      auto landed = land(closure, options, chosen.chroma, Candidate{std::move(made->bytes), made->score, *standard_quality},
                         std::nullopt, JpegProfile::standard);
      if (!landed.ok()) return std::move(landed).error();
      return std::vector<Candidate>{std::move(*landed)};
    }
  }
  // Foretold well over the ceiling, the best profile's encode cannot win.
  if (foretold && ceiling && *foretold > kCeilingSlack * double(*ceiling)) return std::vector<Candidate>{};
  // The best encode's whole score as the sample and the standard encode foretell it (generously).
  const bool score_foretold = shift && sample_best;
  const double foretold_score = score_foretold ? *sample_best + *shift + kForetoldScoreMargin : 0.0;
  // Foretold at the ceiling and missing the goal, it could only step up, adding bytes.
  if (foretold && ceiling && *foretold >= double(*ceiling) && score_foretold && !options.goal.passes(foretold_score))
    return std::vector<Candidate>{};
  if (options.cancelled()) return Stop::cancel();
  if (!best_encode) {
    auto made = encode_step(closure, float(quality), chosen.chroma, JpegProfile::best);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    best_encode = std::move(*made);
  }
  std::string first = std::move(*best_encode);
  const size_t first_size = first.size();
  const size_t limit = ceiling.value_or(SIZE_MAX);
  // An encode over the ceiling by less than kCeilingSlack may still land under it; what ends at
  // or over the ceiling is no candidate.
  const bool within_reach = double(first_size) < kCeilingSlack * double(limit);
  const auto under_ceiling = [&](Candidate found) {
    if (found.bytes.size() >= limit) return std::vector<Candidate>{};
    return std::vector<Candidate>{std::move(found)};
  };
  if (huge) {
    if (!within_reach) return std::vector<Candidate>{};
    // Steered by its bands, the whole picture gets one step up at most and no landing: each
    // verdict of 100 MP takes as long as the rest of the search.
    const int steps = steered_by_bands ? 1 : kSettleSteps;
    auto settled = settle(closure, options, quality, chosen.chroma, std::move(first), JpegProfile::best, limit, steps);
    if (!settled.ok()) return std::move(settled).error();
    if (steered_by_bands) return under_ceiling(std::move(settled->candidate));
    const auto miss = settled->miss;
    auto back = settle_back(closure, options, chosen.chroma, std::move(*settled));
    if (!back.ok()) return std::move(back).error();
    auto landed = land(closure, options, chosen.chroma, std::move(*back), miss);
    if (!landed.ok()) return std::move(landed).error();
    return under_ceiling(std::move(*landed));
  }
  // A passing standard candidate under the best encode's bytes wins whatever that encode scores
  // (a settle step only adds bytes), so the best encode is scored only when there is none.
  StandardTables tables{.chroma = chosen.chroma, .sequential = {}, .written = {}, .scores = {}, .foretell = {}};
  StopOr<std::optional<Candidate>> standard = std::optional<Candidate>{};
  if (!tiled && (chosen.chroma == JpegChroma::full || quality >= kStandardTryQuality)) {
    standard = standard_candidate(closure, options, tables, std::min(first_size, limit) - 1);
    if (!standard.ok()) return std::move(standard).error();
    if (*standard) {
      // Its quality was the highest fitting the budget: one passing well over the goal lands.
      const uint32_t found = (*standard)->quality;
      auto landed = land(closure, options, chosen.chroma, std::move(**standard), tables.miss_under(options.goal, found),
                         JpegProfile::standard);
      if (!landed.ok()) return std::move(landed).error();
      return std::vector<Candidate>{std::move(*landed)};
    }
  }
  if (!within_reach) return std::vector<Candidate>{};
  // At or over the ceiling it wins only by landing under it, from a pass well over the goal.
  if (first_size >= limit && score_foretold && !(foretold_score > options.goal.score + kLandSlack))
    return std::vector<Candidate>{};
  // A picture scored on tiles whose whole encode misses steps up only where the sample's probes
  // foretell a pass in fewer bytes than the ceiling (the bands' encodes foretelling the bytes):
  // else the lossless rewrite wins anyway. With fewer than two probes of its chroma to foretell
  // the passing quality, the bytes are foretold at the step's own quality (its bands' encode is
  // the one the step's encode takes its scans from).
  const std::map<uint32_t, double>& line = probed[chosen.chroma];
  CanStepUp can_step_up;
  if (tiled && band_scans.bands)
    can_step_up = [&](const Candidate& miss, uint32_t next) -> StopOr<bool> {
      std::optional<uint32_t> needed = next;
      if (line.size() >= 2)
        needed = jpeg_passing_forecast(line, miss.quality, miss.score,
                                       options.goal.score - kScoreTolerance - kForecastSlack);
      if (!needed) return false;
      const JpegProfile best = best_for(chosen.chroma);
      const JpegSearchClosure across{*band_scans.bands, kept, options, closure.reference, nullptr, nullptr,
                                     nullptr, false, &band_scans};
      const auto band_bytes = [&](uint32_t q) -> StopOr<size_t> {
        const auto known = band_scans.bytes.find({int(q), 0, chosen.chroma, best});
        if (known != band_scans.bytes.end()) return known->second;
        auto made = encode_step(across, float(q), chosen.chroma, best);
        if (!made.ok()) return std::move(made).error();
        return made->size();
      };
      auto at_miss = band_bytes(miss.quality);
      if (!at_miss.ok()) return std::move(at_miss).error();
      auto at_pass = band_bytes(*needed);
      if (!at_pass.ok()) return std::move(at_pass).error();
      const double foretold = double(miss.bytes.size()) * double(*at_pass) / double(std::max<size_t>(*at_miss, 1));
      // The step is made only where it can beat the smaller rewrite too.
      auto tightened = tighten_ceiling(foretold);
      if (!tightened.ok()) return std::move(tightened).error();
      return foretold < double(std::min(limit, ceiling.value_or(SIZE_MAX)));
    };
  // A picture scored on tiles whose whole encode misses steps up to the quality where the
  // sample's scores (its best-profile encodes where two or more were scored, else its quick
  // probes), moved to go through the miss, pass kSettleMargin over the passing line: on wallpaper
  // photos the whole picture's score climbs with quality as the sample's does, wherever it sits.
  AimUp aim_up;
  if (tiled) {
    const std::map<uint32_t, double>& steer = sample_line.size() >= 2 ? sample_line : line;
    aim_up = [&, steer](const Candidate& miss) {
      return jpeg_passing_forecast(steer, miss.quality, miss.score,
                                   options.goal.score - kScoreTolerance + kSettleMargin);
    };
  }
  auto settled = settle(closure, options, quality, chosen.chroma, std::move(first), JpegProfile::best, limit,
                        kSettleSteps, can_step_up, aim_up);
  if (!settled.ok()) return std::move(settled).error();
  const Candidate& stepped = settled->candidate;
  if (!tiled && options.goal.passes(stepped.score) && stepped.bytes.size() > first_size) {
    // The settle stepped up, so trellis cost this picture more than the quick probes showed:
    // the standard tables get the larger budget at any quality.
    standard = standard_candidate(closure, options, tables, std::min(stepped.bytes.size(), limit) - 1);
    if (!standard.ok()) return std::move(standard).error();
  }
  std::optional<Candidate>& other = *standard;
  if (other && (!options.goal.passes(stepped.score) || other->bytes.size() < stepped.bytes.size())) {
    auto landed = land(closure, options, chosen.chroma, std::move(*other), tables.miss_under(options.goal, other->quality),
                       JpegProfile::standard);
    if (!landed.ok()) return std::move(landed).error();
    return std::vector<Candidate>{std::move(*landed)};
  }
  // Only the settled encode is left to win: it steps back where it passed well over the goal.
  const auto miss = settled->miss;
  auto back = settle_back(closure, options, chosen.chroma, std::move(*settled));
  if (!back.ok()) return std::move(back).error();
  auto landed = land(closure, options, chosen.chroma, std::move(*back), miss);
  if (!landed.ok()) return std::move(landed).error();
  return under_ceiling(std::move(*landed));
}

StopOr<std::vector<Candidate>> search_jpeg(ImageEncodeOptions& options, const RgbaImage& image,
                                           const KeptMetadata& kept, std::optional<size_t> ceiling,
                                           std::optional<uint32_t> start, const SmallerCeiling& smaller) {
  // The scoring's planes, as the job's estimate counts them, stay kept for the lane's next job.
  const PlaneBlockReserve warm_planes(search_plane_bytes(image.width, image.height));
  jpeg_trace_width = image.width;
  jpeg_trace_height = image.height;
  jpeg_trace("search goal %.2f ceiling %zu start %u", options.goal.score, ceiling.value_or(0), start.value_or(0));
  // Each encode and decode of the picture reuses the last one's arrays of coefficients.
  imgsrc::JpegBlockCache warm_blocks(
      imgsrc::jpeg_block_cache_bytes(std::uint64_t{image.width} * image.height));
  std::optional<Probed> second;
  auto found = search_jpeg_choice(options, image, kept, ceiling, start, nullptr, &second, smaller);
  if (found.ok())
    for (const Candidate& c : *found) jpeg_trace("candidate q%u %zu B score %.2f", c.quality, c.bytes.size(), c.score);
  if (!found.ok() || !second) return found;
  auto other = search_jpeg_choice(options, image, kept, ceiling, start, &*second, nullptr, smaller);
  if (!other.ok()) return std::move(other).error();
  // The smaller passing candidate of the two chroma choices.
  const auto smallest = [&](const std::vector<Candidate>& list) {
    const Candidate* out = nullptr;
    for (const Candidate& c : list)
      if (options.goal.passes(c.score) && (!out || c.bytes.size() < out->bytes.size())) out = &c;
    return out;
  };
  const Candidate* mine = smallest(*found);
  const Candidate* theirs = smallest(*other);
  if (theirs && (!mine || theirs->bytes.size() < mine->bytes.size())) return std::move(*other);
  return found;
}

StopOr<Candidate> jpeg_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept) {
  const MetricReference reference = prepare_reference(image);
  WholeScorer whole(image, &reference);
  std::optional<RgbaImage> copy;
  auto made = jpeg_candidate({eight_bit(image, copy), kept, options, reference, &whole}, 100, JpegChroma::full);
  if (!made.ok()) return std::move(made).error();
  return Candidate{std::move(made->bytes), made->score, 100};
}

StopOr<Candidate> jpeg_q100_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                      const KeptMetadata& kept) {
  auto made = jpeg_q100_scored(options, image, kept);
  if (made.ok()) count_probe(options);
  return made;
}

bool goal_met(const QualityGoal& goal, const std::vector<Candidate>& candidates) {
  for (const auto& c : candidates) switch (goal.mode) {
      case QualityGoal::Mode::lossless:
        return true;
      case QualityGoal::Mode::score:
        if (goal.passes(c.score)) return true;
        break;
      case QualityGoal::Mode::bytes:
        if (c.bytes.size() <= goal.bytes) return true;
        break;
    }
  return false;
}

}  // namespace qm
