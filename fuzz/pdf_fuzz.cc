// The PDF engine's readers over untrusted bytes: loading, the signature and encryption checks,
// the structure summary, the page walk, the PDF/A part, the image pass, the rewrite passes,
// writing, the summary of the written file, the draw count and the render check; the
// content-stream parser and the XMP reader on the raw bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/pdf/pdf_pipeline.h"
#include "engine/pdf/resource_walk.h"
#include "engine/pdf/rewrite_passes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qm::CancelToken cancel;
  qm::pdf::PdfQualitySettings settings;
  settings.quality.mode = qm::QualityMode::smaller;  // runs the page walk as well
  (void)qm::pdf::pdf_rewrite(bytes, settings, cancel, [](qm::Phase, double) {});
  (void)qm::pdf::pdfa_part(bytes);
  (void)qm::pdf::for_each_operation(bytes, [](const qm::pdf::Operation&) {});
  return 0;
}
