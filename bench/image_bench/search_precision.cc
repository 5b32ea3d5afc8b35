/*
 * Measures how close a quality search comes to the best output a full sweep found. The replay runs
 * the ordinary search with table lookups in place of encodes, so it shows what the search logic
 * reaches on the sweep's own numbers. The smallest passing row is the common divisor for both
 * results, and must be found before a case is added. Cases gather per setting until the summary
 * turns their ratios into geometric means.
 */
#include "search_precision.h"

#include <cmath>
#include <cstdio>

namespace qm::bench {

// Averages logarithms, so ratios of 0.5 and 2 balance to 1. Values must be above zero; an empty
// list gives NaN.
double geomean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += std::log(x);
  return std::exp(s / double(v.size()));
}

StopOr<std::optional<Candidate>> replay_search(const Sweep& final_rows, const Sweep& probe_rows,
                                               double target, SearchRange range,
                                               const Finish& finish) {
  ImageEncodeOptions options;
  options.goal = QualityGoal::target_score(target);
  return search_quality(
      options, range.low, range.high, range.start,
      [&](uint32_t q, bool final) -> StopOr<Encoded> {
        const Sweep& rows = final ? final_rows : probe_rows;
        const auto it = rows.find(q);
        // A quality the sweep did not cover fails the replay instead of being estimated.
        if (it == rows.end()) return Stop::fail(core_error(ErrorCode::engine_failed, "no sweep row"));
        // Filler of the recorded length: the size and score come from the row, and no real image
        // is needed.
        return Encoded{std::string(it->second.bytes, 'x'), it->second.score};
      },
      finish);
}

std::optional<uint64_t> PrecisionTable::smallest_passing(const Sweep& rows, double target,
                                                         const std::string& image,
                                                         const std::string& setting) {
  std::optional<uint64_t> best;
  // Looks at every row instead of stopping at the first that passes, since size and score need not
  // rise evenly with quality. At target 85 a score of 84.5 still counts.
  for (const auto& [q, row] : rows)
    if (row.score >= target - 0.5 && (!best || row.bytes < *best)) best = row.bytes;
  if (!best)
    std::printf("  %-20s %-12s no sweep quality reaches the target\n", image.c_str(), setting.c_str());
  return best;
}

bool PrecisionTable::add(const std::string& image, const std::string& setting, double target,
                         uint64_t smallest, const StopOr<std::optional<Candidate>>& ours,
                         uint64_t probes, const StopOr<std::optional<Candidate>>& replay) {
  Setting& s = settings_[setting];
  ++s.cases;
  if (!ours.ok() || !*ours || !replay.ok() || !*replay) {
    std::printf("  %-20s %-12s search found nothing\n", image.c_str(), setting.c_str());
    // A search that failed or found nothing counts as a case below target but adds no ratio, so
    // both lists stay equally long.
    ++s.below_target;
    return false;
  }
  const double ro = double((*ours)->bytes.size()) / double(smallest);
  const double rr = double((*replay)->bytes.size()) / double(smallest);
  s.ours.push_back(ro);
  s.replay.push_back(rr);
  if ((*ours)->score < target - 0.5) ++s.below_target;
  std::printf("  %-20s %-12s ours %.3f (q%u, score %.2f, %llu probes)  replay %.3f\n",
              image.c_str(), setting.c_str(), ro, (*ours)->quality, (*ours)->score,
              (unsigned long long)probes, rr);
  return true;
}

void PrecisionTable::print_summary() const {
  for (const auto& [setting, s] : settings_) {
    // A setting without ratios gives NaN here, the comparison is then false, and the goal prints
    // as MISSED.
    const double o = geomean(s.ours), r = geomean(s.replay);
    std::printf(
        "  %-12s geomean ours %.4f  replay %.4f  [goal ours <= replay + 0.01: %s; below target: %d of %d]\n",
        setting.c_str(), o, r, o <= r + 0.01 ? "met" : "MISSED", s.below_target, s.cases);
  }
}

}  // namespace qm::bench
