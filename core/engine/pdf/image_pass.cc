#include "engine/pdf/image_pass.h"

namespace qm::pdf {

std::optional<Stop> pdf_image_pass(QPDF&, const PageImageSizes&, const PdfQualitySettings&,
                                   PdfPassStats&, const CancelToken&, const ProgressForwarder&) {
  return std::nullopt;
}

}  // namespace qm::pdf
