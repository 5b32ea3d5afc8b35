/*
 * Passes progress on to the job's reporter, and does nothing without a job context.
 */
#include "engine/image/encode_options.h"

#include <algorithm>

namespace qm {

void report_progress_clamped(const ImageEncodeOptions& options, Phase phase, double fraction) {
  if (!options.context) return;
  options.context->progress.report(phase, std::clamp(fraction, 0.0, 1.0));
}

}  // namespace qm
