// A content-based summary of a PDF's pages and document-level objects, taken of the original and
// of the rewritten file to prove that only compression changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "engine/pdf/qpdf_glue.h"

namespace qm::pdf {

struct PageRecord {
  bool has_box = false;
  std::array<double, 4> media_box{};  // x0 y0 x1 y1, lower-left first
  int64_t rotate = 0;
  uint64_t content = 0;  // the page dictionary with its inherited resources and crop box
};

struct PdfStructureSummary {
  std::vector<PageRecord> pages;  // pages whose dictionary loads, in page order
  uint64_t document = 0;          // every catalog entry except Pages

  size_t page_count() const { return pages.size(); }
};

// At most this many distinct references are expanded per summary.
inline constexpr uint64_t kMaxExpandedReferences = 2'000'000;

// Asks `cancel` (when given) between objects and before each stream's decode; a summary cut
// short that way is incomplete, and the caller, which sees the token, must not use it.
PdfStructureSummary pdf_structure_summary(QPDF& doc, const CancelToken* cancel = nullptr);

// The first difference, as a message; none when the summaries are equal.
std::optional<std::string> pdf_structure_changed(const PdfStructureSummary& original,
                                                 const PdfStructureSummary& output);

}  // namespace qm::pdf
