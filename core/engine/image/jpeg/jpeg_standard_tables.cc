/*
 * Looks for the highest quality whose encode with the standard tables fits a byte budget and
 * passes the goal, and foretells scores from byte counts. Sequential encodes stand in twice for
 * the slower choice: their size times a shrink factor estimates the written size, and their score
 * is the one the candidate carries. Encodes and scores are kept in the caller's
 * JpegStandardTables, so a later call with another budget reuses them.
 */
#include "engine/image/jpeg/jpeg_standard_tables.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qm {

StopOr<std::optional<Candidate>> jpeg_standard_candidate(const JpegSearchClosure& closure,
                                                         ImageEncodeOptions& options, JpegStandardTables& tables,
                                                         size_t budget) {
  using Found = std::optional<Candidate>;
  // An empty slot means not encoded yet, so a failed or cancelled encode leaves it to be tried
  // again. The returned pointer outlives later insertions, as map nodes do not move.
  auto cached = [&](std::map<uint32_t, std::string>& slots, uint32_t quality,
                    JpegProfile profile) -> StopOr<const std::string*> {
    auto& slot = slots[quality];
    if (slot.empty()) {
      if (options.cancelled()) return Stop::cancel();
      auto bytes = jpeg_encode_step(closure, float(quality), tables.chroma, profile);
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
      // Bisection relies on bytes growing with quality. With a budget of 100000 and a shrink of
      // 0.9, a 110000-byte encode counts as 99000 and fits.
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
        // The quality must come from highest_fitting, which has already filled its sequential
        // slot; otherwise an empty string would be measured and scored here.
        const std::optional<double> foretold = tables.foretell(tables.sequential[quality].size());
        if (foretold && *foretold + kStandardReach < options.goal.score - kScoreTolerance) return Found{};
      }
      auto score = jpeg_score_step(closure, tables.sequential[quality]);
      if (!score.ok()) return std::move(score).error();
      count_probe(options);
      known = tables.scores.emplace(quality, *score).first;
    }
    if (!options.goal.passes(known->second)) return Found{};
    return Found{Candidate{**written, known->second, quality}};
  };
  auto first = highest_fitting(kJpegLow, kJpegHighScore, kStandardShrink);
  if (!first.ok()) return std::move(first).error();
  if (*first < kJpegLow) return Found{};
  const uint32_t quality = *first;
  auto made = try_quality(quality);
  if (!made.ok() || *made) return made;
  const double shrink = double(tables.written[quality].size()) / double(tables.sequential[quality].size());
  if (tables.chroma == JpegChroma::full && tables.written[quality].size() > budget) {
    // 4:4:4 written over the budget (it shrinks less than the estimate, made for 4:2:0), the
    // highest lower quality that fits at the shrink seen gets the try.
    auto lower = highest_fitting(kJpegLow, quality - 1, shrink);
    if (!lower.ok()) return std::move(lower).error();
    if (*lower < kJpegLow) return Found{};
    return try_quality(*lower);
  }
  // A written encode over the budget has a shrink above the estimate, so it ends here. Going on
  // means that it fitted but missed the goal, with room for a higher quality.
  if (quality >= kJpegHighScore || shrink >= kStandardShrink) return Found{};
  auto higher = highest_fitting(quality + 1, kJpegHighScore, shrink);
  if (!higher.ok()) return std::move(higher).error();
  if (*higher <= quality) return Found{};
  return try_quality(*higher);
}

// Interpolates the score linearly in log bytes: with 80 at 100000 bytes and 84 at 200000, 141421
// bytes give about 82. Beyond either end the nearest segment is extended, so 400000 gives 88.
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
  // Two encodes of equal size give no slope to divide by.
  if (!(x1 > x0)) return std::nullopt;
  return y0 + (y1 - y0) * (at - x0) / (x1 - x0);
}


}  // namespace qm
