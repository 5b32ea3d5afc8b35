#include "engine/image/jpeg/jpeg_sample_settle.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/image/jpeg/jpeg_standard_tables.h"

namespace qm {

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

StopOr<JpegSampleSettled> jpeg_settle_on_sample(JpegQuickProbes& probes, const JpegProbed& chosen,
                                                std::optional<std::string>& best_encode, bool best_searched,
                                                bool huge, std::map<uint32_t, double>& line) {
  ImageEncodeOptions& options = probes.options;
  JpegSampleSettled out;
  // The best profile settles on the sample first, so the whole picture is encoded once where
  // the sample speaks for it; the whole encode is scored and settled again after.
  if (options.cancelled()) return Stop::cancel();
  const JpegProfile best = probes.best_for(chosen.chroma);
  uint32_t quality = chosen.candidate.quality;
  const uint32_t settled_from = quality;
  std::optional<std::pair<uint32_t, double>> foretold_miss;  // at the quick winner's quality
  if (!best_encode) {
    // A quick winner too close to the passing line for trellis to leave it passing starts the
    // best profile where a miss there would step to.
    if (!huge && !best_searched)
      quality = jpeg_sample_best_start(quality, chosen.candidate.score, options.goal.score,
                                       options.goal.score - kScoreTolerance);
    if (quality > settled_from) foretold_miss = std::pair{settled_from, chosen.candidate.score - kTrellisLoss};
    auto made = jpeg_encode_step(probes.closure, float(quality), chosen.chroma, best);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    best_encode = std::move(*made);
  }
  auto settled = jpeg_settle(probes.closure, options, quality, chosen.chroma, std::move(*best_encode), best,
                             SIZE_MAX, kSettleSteps, {}, {}, &line, true);
  best_encode.reset();
  if (!settled.ok()) return std::move(settled).error();
  // Passing at once over a foretold miss, it steps back from there as from a miss.
  if (!settled->miss && foretold_miss) settled->miss = foretold_miss;
  // The step back is not made where the whole picture starts at or under its quality anyway;
  // the standard tables' budget is then the bytes foretold there, log-linear between the
  // miss and the pass.
  const double pass_line = options.goal.score - kScoreTolerance;
  const std::optional<uint32_t> back_to = huge ? std::nullopt : jpeg_settle_back_quality(options.goal, *settled);
  std::optional<double> back_bytes;
  if (back_to && jpeg_step_back_moot(settled->candidate.quality, settled->candidate.score, *back_to, pass_line)) {
    const JpegSettled& s = *settled;
    back_bytes = double(s.candidate.bytes.size());
    if (s.miss_bytes > 0)
      back_bytes = double(s.miss_bytes) *
                   std::pow(*back_bytes / double(s.miss_bytes),
                            double(*back_to - s.miss->first) / double(s.candidate.quality - s.miss->first));
    settled->miss.reset();
  }
  auto back = jpeg_settle_back(probes.closure, options, chosen.chroma, std::move(*settled), best, &line);
  if (!back.ok()) return std::move(back).error();
  quality = back->quality;
  out.sample_best = back->score;
  if (!huge && (chosen.chroma == JpegChroma::full || quality >= kStandardTryQuality || quality > settled_from)) {
    JpegStandardTables sample_tables{.chroma = chosen.chroma, .sequential = {}, .written = {}, .scores = {},
                                     .foretell = {}};
    if (chosen.chroma == JpegChroma::half)
      sample_tables.foretell = [&](size_t bytes) {
        return jpeg_score_at_bytes(probes.scores[JpegChroma::half], probes.half_bytes, double(bytes));
      };
    const size_t budget = back_bytes ? std::max<size_t>(size_t(*back_bytes), 1) : back->bytes.size();
    auto standard = jpeg_standard_candidate(probes.closure, options, sample_tables, budget - 1);
    if (!standard.ok()) return std::move(standard).error();
    if (*standard) {
      out.standard_quality = (*standard)->quality;
      out.standard_sample = (*standard)->score;
    }
  }
  // The whole picture is first encoded at the lowest quality of the sample's luma DC step.
  if (!huge && out.sample_best) {
    const uint32_t plateau = jpeg_whole_start(quality, *out.sample_best, pass_line);
    if (plateau < quality) {
      quality = plateau;
      const auto seen = line.find(quality);
      out.sample_best = seen != line.end() ? std::optional<double>(seen->second) : std::nullopt;
    }
  }
  out.quality = quality;
  return out;
}

JpegAimUp jpeg_sample_aim_up(const std::map<uint32_t, double>& line, const ImageEncodeOptions& options) {
  return [&options, steer = line](const Candidate& miss) {
    return jpeg_passing_forecast(steer, miss.quality, miss.score, options.goal.score - kScoreTolerance + kSettleMargin);
  };
}

}  // namespace qm
