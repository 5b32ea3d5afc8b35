// The PDF engine's run from the original bytes to the rewritten ones: refusals of signed and
// encrypted files, the passes in their order, writing, and the checks of the rewrite.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/pdf/image_pass.h"

namespace qm::pdf {

struct PdfRewrite {
  std::string bytes;
  std::optional<double> score;  // the lowest page score, once pages are scored
  bool downscaled = false;      // the image pass downscaled an image
  bool pages_sampled = false;   // the render check scored some pages, not all
};

// Everything between reading the file and writing the output: refusals, passes, writing and the
// checks. Answers the rewritten bytes only when they are strictly shorter.
StopOr<PdfRewrite> pdf_rewrite(std::string_view original, const PdfQualitySettings& settings,
                               const CancelToken& cancel, const ProgressForwarder& progress);

// The "alreadyMinimal" skip of a lowest page score under the quality target minus 5.
std::optional<Stop> low_score_skip(double lowest, const PdfQualitySettings& settings);

// Classic form keeping the header for PDF/A-1; otherwise compact at version 1.5 or higher,
// falling back to classic at 1.5 or higher. The writing takes steps of `fuse`, when given; once
// it has stopped, the writing fails and the caller asks the fuse why.
Expected<std::string> write_pdf(QPDF& doc, bool pdfa1, PdfWorkFuse* fuse = nullptr);

}  // namespace qm::pdf
