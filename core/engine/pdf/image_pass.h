// The PDF image pass: every image XObject re-encoded (Flate with a PNG predictor, a JPEG made from
// its pixels, or its own JPEG re-compressed) and, where the settings allow, downscaled to the
// resolution at which it is drawn. Images it leaves alone are counted by skip reason.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "engine/image/encode_options.h"
#include "engine/pdf/image_stream.h"
#include "engine/pdf/pass_stats.h"
#include "engine/pdf/qpdf_glue.h"
#include "engine/pdf/resource_walk.h"
#include "model/events.h"
#include "model/quality_goal.h"
#include "model/recipe.h"

namespace qm::pdf {

struct PdfQualitySettings {
  Quality quality;
  std::optional<uint32_t> max_dpi;
  double smart_score = mode_targets(QualityKind::embedded_image).smart;
  double smaller_score = mode_targets(QualityKind::embedded_image).smaller;
};

// (phase, fraction): the fraction is clamped to 0..1 and handed to the job's reporter.
using ProgressForwarder = std::function<void(Phase, double)>;

// Rewrites image streams in place and fills `stats.image`. None when every image was visited,
// or the stop that ends the run: cancelled, a resize failure, or a stop of the JPEG search or
// of the embedded-image compression.
std::optional<Stop> pdf_image_pass(QPDF& doc, const PageImageSizes& sizes,
                                   const PdfQualitySettings& settings, PdfPassStats& stats,
                                   const CancelToken& cancel, const ProgressForwarder& progress);

// The goal of pixels inside a PDF.
QualityGoal embedded_quality_goal(const PdfQualitySettings& settings);

// The long edge an image of `width` × `height` pixels drawn at `placed` points gets at most
// `max_dpi`; none when it is not to be downscaled.
std::optional<uint32_t> downscale_target(uint32_t width, uint32_t height, PlacedSize placed,
                                         uint32_t max_dpi);

}  // namespace qm::pdf
