// What drawing a page asks of a renderer, counted before poppler is given it: poppler has no way
// to stop a page once drawing began, and forms that draw forms expand to a product.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "engine/pdf/qpdf_glue.h"

namespace qm::pdf {

// Drawn operators a page may have and still be rendered for the check (real pages stay far
// below; ten forms each drawing the next ten times for twelve levels make 10^12).
inline constexpr uint64_t kRenderDrawBudget = 20'000'000;

class DrawCost {
 public:
  // Counts stop growing at `cap`.
  explicit DrawCost(uint64_t cap) : cap_(cap) {}

  // The page's content operators, each use of a form XObject or soft-mask group counted with the
  // operators it draws, and its annotations' appearances; at most the cap. Every stream is read
  // once, whatever the number of its uses.
  uint64_t page(QPDFObjectHandle page);

 private:
  uint64_t content(std::string_view bytes, std::optional<QPDFObjectHandle> resources);
  uint64_t form(QPDFObjectHandle stream, std::optional<QPDFObjectHandle> parent_resources);
  uint64_t add(uint64_t a, uint64_t b) const { return b >= cap_ || a >= cap_ - b ? cap_ : a + b; }

  uint64_t cap_;
  std::map<ObjId, uint64_t> forms_;  // counted forms
  std::set<ObjId> open_;             // forms being counted (a cycle counts as nothing)
};

// The first of `pages` (indexes from 0) that draws more than kRenderDrawBudget operators.
std::optional<uint32_t> first_page_over_draw_budget(QPDF& doc, const std::vector<uint32_t>& pages);

}  // namespace qm::pdf
