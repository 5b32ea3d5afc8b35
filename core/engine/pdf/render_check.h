// The last check of a rewritten PDF: each file opened in turn by the system's renderer, page counts
// compared, up to twelve pages rendered from each and every output page scored against the
// original's with the perceptual metric.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "base/cancel_token.h"
#include "engine/pdf/image_pass.h"
#include "imagesource/raster/rgba_image.h"
#include "platform/pdf_renderer.h"

namespace qm::pdf {

// Every page up to 12; else k × (n − 1) / 11 for k = 0..11, repeats dropped.
std::vector<uint32_t> pages_to_render(uint32_t page_count);

// Page `index` (from 0) as an opaque 8-bit image. Errors: "engine_failed" with "poppler cannot
// read page {}", "page {} has an empty box" or "could not create a bitmap context".
Expected<RgbaImage> render_pdf_page(const PdfRenderDocument& doc, uint32_t index);

// The highest score of a page whose pixels differ: one decimal below 100, so a changed page never
// reads as identical.
inline constexpr double kChangedPageCeiling = 99.9;

// A rendered page's score: 100 for identical pixels, else the metric's capped at
// kChangedPageCeiling (also when the metric has no answer).
double page_score(bool identical, double metric);

// The lowest page score (100 when every chosen page renders identically), cancelled before a
// page, or a failure with code "engine_failed". Chosen pages in `left_out` are not drawn (pages
// holding an image over the work cap: the structure summary alone vouches for them).
StopOr<double> pdf_render_check(std::string_view original, std::string_view output,
                                uint32_t expected_pages, const CancelToken& cancel,
                                const ProgressForwarder& progress,
                                const std::set<uint32_t>& left_out = {});

}  // namespace qm::pdf
