#include "engine/image/jpeg/jpeg_settle.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

constexpr int kLandSteps = 3;
// A landing still over kLandSlack (the next lower quality missed: on smooth gradients the DC
// step's coarsening makes the score jump by several points) keeps the passing quality's DC steps
// and coarsens the AC ones, at most kFinerDcSteps encodes, from kFinerDcSlope score points a
// quality (three pastel gradients: 0.25 to 0.3) and up to kFinerDcReach qualities down.
constexpr int kFinerDcSteps = 3;
constexpr double kFinerDcSlope = 0.3;
constexpr uint32_t kFinerDcReach = 16;

// A candidate still more than kLandSlack over the goal (a picture scored whole only) tries its
// quality's DC steps with coarser AC ones: the AC quality on the line through the last two
// encodes (kFinerDcSlope at first) that aims kLandAim over the goal. A smaller passing encode
// replaces the candidate; the first that lands within kLandSlack ends the steps.
StopOr<Candidate> land_finer_dc(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                                Candidate above, JpegProfile profile) {
  const bool whole = jpeg_scores_whole(closure.reference);
  const double target = options.goal.score;
  if (!whole || !options.goal.passes(above.score) || !(above.score > target + kLandSlack)) return above;
  const uint32_t dc = above.quality;
  if (dc <= kJpegLow || dc > 100) return above;
  const int64_t floor = std::max<int64_t>(kJpegLow, int64_t(dc) - int64_t(kFinerDcReach));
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
    auto bytes = jpeg_encode_step(closure, float(ac), chroma, profile, int(dc));
    if (!bytes.ok()) return std::move(bytes).error();
    auto score = jpeg_score_step(closure, *bytes);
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

}  // namespace

StopOr<JpegSettled> jpeg_settle(const JpegSearchClosure& closure, ImageEncodeOptions& options, uint32_t quality,
                                JpegChroma chroma, std::string first, JpegProfile best, size_t limit, int steps,
                                const JpegCanStepUp& can_step_up, const JpegAimUp& aim_up,
                                std::map<uint32_t, double>* seen, bool finer_dc_first) {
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
    if (step > 0 && last && bytes.size() >= limit && jpeg_costly_verdict(closure))
      return JpegSettled{Candidate{std::move(bytes), last->second, quality}, last};
    auto score = jpeg_score_step(closure, bytes);
    if (!score.ok()) return std::move(score).error();
    if (seen) (*seen)[quality] = *score;
    Candidate out{std::move(bytes), *score, quality};
    // A step up only adds bytes to a miss already at the ceiling (`limit`).
    if (options.goal.passes(out.score) || quality >= 100 || step == steps || out.bytes.size() >= limit)
      return JpegSettled{std::move(out), last, missed_bytes()};
    if (last && out.quality > last->first) {
      const double seen = (out.score - last->second) / double(out.quality - last->first);
      // A step that gained next to nothing says the chroma choice cannot reach the goal; so does
      // one whose gain, kept up (kSettleReachFactor times over) to quality 100, falls short.
      if (jpeg_costly_verdict(closure) &&
          (!(out.score - last->second >= kSettleFlat) ||
           !(out.score + kSettleReachFactor * seen * double(100 - out.quality) >=
             options.goal.score - kScoreTolerance)))
        return JpegSettled{std::move(out), last, missed_bytes()};
      if (std::isfinite(seen)) slope = std::clamp(seen, kSettleSlopeMin, kSettleSlope);
    }
    const double gap = jpeg_settle_aim(options.goal.score, jpeg_costly_verdict(closure)) - out.score;
    const double rise = std::isfinite(gap) ? std::clamp(std::ceil(gap / slope), 1.0, kSettleRiseMax) : 1.0;
    const std::optional<uint32_t> aimed = aim_up ? aim_up(out) : std::nullopt;
    quality = aimed && *aimed > out.quality ? std::min<uint32_t>(100, *aimed)
                                            : std::min<uint32_t>(100, quality + static_cast<uint32_t>(rise));
    if (finer_dc_first) quality = jpeg_finer_dc_cap(out.quality, quality);
    if (can_step_up && limit != SIZE_MAX && jpeg_costly_verdict(closure)) {
      auto can = can_step_up(out, quality);
      if (!can.ok()) return std::move(can).error();
      if (!*can) return JpegSettled{std::move(out), last, missed_bytes()};
    }
    // With a costly verdict, a step whose bytes, foretold from the growth between the last two
    // encodes, come well over the ceiling is not made: it could not be kept.
    if (jpeg_costly_verdict(closure) && limit != SIZE_MAX && last_bytes && last_bytes->first < out.quality &&
        last_bytes->second > 0) {
      const double growth = std::log(double(out.bytes.size()) / double(last_bytes->second)) /
                            double(out.quality - last_bytes->first);
      const double foretold = double(out.bytes.size()) * std::exp(growth * double(quality - out.quality));
      if (foretold >= kCeilingSlack * double(limit)) return JpegSettled{std::move(out), last, missed_bytes()};
    }
    last_bytes = std::pair{out.quality, out.bytes.size()};
    last = std::pair{out.quality, out.score};
    if (options.cancelled()) return Stop::cancel();
    auto made = jpeg_encode_step(closure, float(quality), chroma, best);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    bytes = std::move(*made);
  }
}

std::optional<uint32_t> jpeg_settle_back_quality(const QualityGoal& goal, const JpegSettled& settled) {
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

StopOr<Candidate> jpeg_settle_back(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                                   JpegSettled settled, JpegProfile best, std::map<uint32_t, double>* seen) {
  Candidate& above = settled.candidate;
  const std::optional<uint32_t> back = jpeg_settle_back_quality(options.goal, settled);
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

StopOr<Candidate> jpeg_land(const JpegSearchClosure& closure, ImageEncodeOptions& options, JpegChroma chroma,
                            Candidate above, std::optional<std::pair<uint32_t, double>> miss, JpegProfile best) {
  const double target = options.goal.score;
  double slope = kSettleSlope;
  for (int step = 0; step < kLandSteps; ++step) {
    if (!options.goal.passes(above.score) || !(above.score > target + kLandSlack)) break;
    if (above.quality <= kJpegLow || above.quality > 100) break;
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
    quality = std::max<int64_t>(quality, kJpegLow);
    if (jpeg_costly_verdict(closure))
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
      if (jpeg_costly_verdict(closure)) break;
      miss = std::pair{uint32_t(quality), made->score};
      continue;
    }
    if (made->bytes.size() >= above.bytes.size()) break;
    above = Candidate{std::move(made->bytes), made->score, uint32_t(quality)};
  }
  return land_finer_dc(closure, options, chroma, std::move(above), best);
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

}  // namespace qm
