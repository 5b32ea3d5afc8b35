// The PDF image pass: the quality settings it is handed and its entry point. Images are left as
// they are until the pass is built; the pipeline already calls it in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/cancel_token.h"
#include "engine/pdf/pass_stats.h"
#include "engine/pdf/qpdf_glue.h"
#include "engine/pdf/resource_walk.h"
#include "model/events.h"
#include "model/recipe.h"
#include "quality/encode_options.h"

namespace qm::pdf {

struct PdfQualitySettings {
  Quality quality;
  std::optional<uint32_t> max_dpi;
  double smart_score = 85.0;
  double smaller_score = 75.0;
};

// (phase, fraction): the fraction is clamped to 0..1 and handed to the job's reporter.
using ProgressForwarder = std::function<void(Phase, double)>;

// None to go on, or the stop that ends the run.
std::optional<Stop> pdf_image_pass(QPDF& doc, const PageImageSizes& sizes,
                                   const PdfQualitySettings& settings, PdfPassStats& stats,
                                   const CancelToken& cancel, const ProgressForwarder& progress);

}  // namespace qm::pdf
