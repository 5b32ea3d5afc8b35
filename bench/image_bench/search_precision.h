// Search precision, shared by the lossy format sections: a sweep of every quality in a range
// gives (bytes, score) per quality; the path's own search is set beside the same search replayed
// over the sweep's table, both as bytes ÷ the smallest sweep output scoring ≥ target − 0.5.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/image/quality_search.h"

namespace qm::bench {

struct SweepRow {
  uint64_t bytes = 0;
  double score = 0;
};
using Sweep = std::map<uint32_t, SweepRow>;

struct SearchRange {
  uint32_t low = 0, high = 0, start = 0;
};

double geomean(const std::vector<double>& v);

// The search over the sweep's own rows: probes read `probe_rows`, final encodes `final_rows`.
StopOr<std::optional<Candidate>> replay_search(const Sweep& final_rows, const Sweep& probe_rows,
                                               double target, SearchRange range,
                                               const Finish& finish);

// The cases of one section, grouped by setting ("4:2:0 @85", "@75", ...).
class PrecisionTable {
 public:
  // The smallest passing sweep output; none (said in a line) when no quality reaches the target.
  std::optional<uint64_t> smallest_passing(const Sweep& rows, double target,
                                           const std::string& image, const std::string& setting);
  // One case: prints its line and keeps its ratios; false when a search found nothing.
  bool add(const std::string& image, const std::string& setting, double target, uint64_t smallest,
           const StopOr<std::optional<Candidate>>& ours, uint64_t probes,
           const StopOr<std::optional<Candidate>>& replay);
  // Per setting: the geometric means and the goal ours ≤ replay + 0.01.
  void print_summary() const;

 private:
  struct Setting {
    std::vector<double> ours, replay;
    int below_target = 0;
    int cases = 0;
  };
  std::map<std::string, Setting> settings_;
};

}  // namespace qm::bench
