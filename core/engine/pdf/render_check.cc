#include "engine/pdf/render_check.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/free_memory.h"
#include "quality/metric.h"

namespace qm::pdf {

namespace {

Stop failure(std::string message) {
  return Stop::fail(core_error(ErrorCode::engine_failed, std::move(message)));
}

}  // namespace

std::vector<uint32_t> pages_to_render(uint32_t page_count) {
  std::vector<uint32_t> pages;
  if (page_count <= 12) {
    for (uint32_t i = 0; i < page_count; ++i) pages.push_back(i);
    return pages;
  }
  for (uint64_t k = 0; k < 12; ++k) {
    const auto index = static_cast<uint32_t>(k * (page_count - 1) / 11);
    if (pages.empty() || pages.back() != index) pages.push_back(index);
  }
  return pages;
}

Expected<RgbaImage> render_pdf_page(const PdfRenderDocument& doc, uint32_t index) {
  auto drawn = doc.render_page(index);
  if (auto* f = std::get_if<PdfRenderFailure>(&drawn)) {
    const std::string page = std::to_string(uint64_t{index} + 1);
    switch (f->kind) {
      case PdfRenderFailure::Kind::no_page:
        return core_error(ErrorCode::engine_failed, "poppler cannot read page " + page);
      case PdfRenderFailure::Kind::empty_box:
        return core_error(ErrorCode::engine_failed, "page " + page + " has an empty box");
      case PdfRenderFailure::Kind::no_bitmap:
        return core_error(ErrorCode::engine_failed, "could not create a bitmap context");
    }
  }
  PdfBitmap& bitmap = std::get<PdfBitmap>(drawn);
  RgbaImage image;
  image.width = bitmap.width;
  image.height = bitmap.height;
  image.pixels = std::move(bitmap.rgba);
  return image;
}

double page_score(bool identical, double metric) {
  if (identical) return 100.0;
  if (std::isnan(metric)) return kChangedPageCeiling;
  return std::min(metric, kChangedPageCeiling);
}

StopOr<double> pdf_render_check(std::string_view original, std::string_view output,
                                uint32_t expected_pages, const CancelToken& cancel,
                                const ProgressForwarder& progress,
                                const std::set<uint32_t>& left_out) {
  // One document is open at a time: a document of many pages holds far more than the twelve
  // pages drawn from it, so the original's pages are drawn and it is closed before the output
  // is opened.
  auto before = PdfRenderDocument::open(std::string(original));
  if (!before) return failure("poppler cannot open the original");
  const uint32_t n_before = before->page_count();
  const std::vector<uint32_t> pages = pages_to_render(expected_pages);
  std::vector<RgbaImage> drawn(pages.size());
  if (n_before == expected_pages) {
    for (size_t i = 0; i < pages.size(); ++i) {
      if (cancel.is_cancelled()) return Stop::cancel();
      if (left_out.count(pages[i])) continue;
      auto a = render_pdf_page(*before, pages[i]);
      if (!a.ok()) return Stop::fail(std::move(a).error());
      drawn[i] = std::move(*a);
    }
  }
  before.reset();
  release_free_memory();
  auto after = PdfRenderDocument::open(std::string(output));
  if (!after) return failure("poppler cannot open the output");
  const uint32_t n_after = after->page_count();
  if (n_before != expected_pages || n_after != expected_pages)
    return failure("poppler counts " + std::to_string(n_before) + " / " + std::to_string(n_after) +
                   " pages, expected " + std::to_string(expected_pages));
  if (expected_pages == 0) return 100.0;

  double lowest = 100.0;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (cancel.is_cancelled()) return Stop::cancel();
    if (left_out.count(pages[i])) continue;
    const RgbaImage a = std::move(drawn[i]);
    auto b = render_pdf_page(*after, pages[i]);
    if (!b.ok()) return Stop::fail(std::move(b).error());
    if (a.width != b->width || a.height != b->height)
      return failure("page " + std::to_string(uint64_t{pages[i]} + 1) + " renders at another size");
    const bool identical = pixels_identical(a, *b);
    double metric = 100.0;
    if (!identical) {
      const MetricReference reference = prepare_reference(a);
      metric = compare_images(reference, *b, never_cancelled).value_or(0.0);
    }
    lowest = std::min(lowest, page_score(identical, metric));
    progress(Phase::verify, 0.82 + 0.15 * double(i + 1) / double(pages.size()));
  }
  return lowest;
}

}  // namespace qm::pdf
