// What every image driver, search and candidate function receives (`ImageEncodeOptions`, with
// the `QualityGoal` it aims at) and one encoded attempt (`Candidate`); how such work stops early
// is model/stop.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "jobs/job_context.h"
#include "model/quality_goal.h"
#include "model/recipe.h"
#include "model/stop.h"
#include "quality/metric.h"

namespace qm {

using MetadataPolicy = MetadataChoice;

struct ImageEncodeOptions {
  QualityGoal goal;
  std::optional<uint32_t> max_edge;  // longest side allowed; none = no downscale
  CancelTest cancel;
  const JobContext* context = nullptr;  // file jobs only; progress goes there
  uint64_t probes = 0;                  // encodes made so far in this job
  bool drop_icc = false;
  MetadataPolicy metadata = MetadataPolicy::keep;

  bool cancelled() const { return cancel && cancel(); }
};

// Reports (phase, fraction clamped to 0..1) to the job when there is one.
void report_progress_clamped(const ImageEncodeOptions& options, Phase phase, double fraction);

// Quality of a candidate that no quality setting made (a lossless encode, a copy of the source).
inline constexpr uint32_t kNoQuality = 4'294'967'295u;

struct Candidate {
  std::string bytes;
  double score = 0.0;  // SSIMULACRA2 against the source; 100 = pixel-identical
  uint32_t quality = kNoQuality;
};

}  // namespace qm
