#include "quality/banded_score.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace qm {
namespace {

// Output rows and columns of a scale made from the scale above at once.
constexpr uint32_t kHalvingRows = 32;
constexpr uint32_t kHalvingColumns = 1024;

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;

struct Source {
  const RgbaImage& image;
  bool composite;
  float background;
  const Sizes& sizes;
  const CancelTest& cancel;
};

// Columns [x0, x1) and rows [y0, y1) of a scale.
struct Span {
  uint32_t x0, x1, y0, y1;
};

// `span` of scale `s` of the picture in linear light into `out`, made from the full scale's
// pixels a few rows and columns at a time; false when the cancel test answered true.
bool scale_span(const Source& src, size_t s, const Span& span, LinearRgb& out) {
  const uint32_t width = span.x1 - span.x0, height = span.y1 - span.y0;
  if (s == 0) {
    out = linear_planes(crop_region(src.image, span.x0, span.y0, width, height), src.composite,
                        src.background);
    return true;
  }
  const auto [above_width, above_height] = src.sizes[s - 1];
  for (auto& p : out.c) p.reshape(width, height);
  LinearRgb part, half;
  for (uint32_t r0 = span.y0; r0 < span.y1; r0 += kHalvingRows) {
    if (src.cancel && src.cancel()) return false;
    const uint32_t r1 = std::min(r0 + kHalvingRows, span.y1);
    for (uint32_t c0 = span.x0; c0 < span.x1; c0 += kHalvingColumns) {
      const uint32_t c1 = std::min(c0 + kHalvingColumns, span.x1);
      const Span above{2 * c0, std::min(2 * c1, above_width), 2 * r0, std::min(2 * r1, above_height)};
      if (!scale_span(src, s - 1, above, part)) return false;
      halve_linear(part, half);
      for (int c = 0; c < 3; ++c)
        for (uint32_t r = r0; r < r1; ++r)
          std::memcpy(out.c[c].row(r - span.y0) + (c0 - span.x0), half.c[c].row(r - r0),
                      size_t{c1 - c0} * sizeof(float));
    }
  }
  return true;
}

// Rows [r0, r1) of `whole`; all of it moved out when they are all its rows and `last`.
LinearRgb rows_of(LinearRgb& whole, uint32_t r0, uint32_t r1, bool last) {
  if (last && r0 == 0 && r1 == whole.height()) return std::move(whole);
  LinearRgb out;
  for (int c = 0; c < 3; ++c) {
    out.c[c].reshape(whole.width(), r1 - r0);
    std::memcpy(out.c[c].data.data(), whole.c[c].row(r0), size_t{whole.width()} * (r1 - r0) * sizeof(float));
  }
  return out;
}

}  // namespace

BandPlan band_plan(uint32_t width, uint32_t height, uint32_t band_rows, uint32_t strip_columns) {
  const uint32_t columns = strip_columns ? std::min(strip_columns, width)
                           : width > kStripAbove ? kStripColumns
                                                 : width;
  if (band_rows) return {band_rows, columns};
  const uint64_t rows = std::max<uint64_t>(kBandSamples / std::max(columns, 1u), 64);
  return {uint32_t(std::min<uint64_t>(rows, height)), columns};
}

uint64_t banded_cell_samples(uint32_t width, uint32_t height) {
  uint64_t most = 0;
  for (const auto& [w, h] : ssimulacra2_scale_sizes(width, height)) {
    const BandPlan plan = band_plan(w, h);
    const uint64_t across = std::min<uint64_t>(plan.columns + 2 * kBandBlurMargin, w);
    const uint64_t down = std::min<uint64_t>(plan.rows + 2 * kBandBlurMargin, h);
    most = std::max(most, across * down);
  }
  return most;
}

std::optional<double> banded_ssimulacra2(const RgbaImage& reference, const RgbaImage& candidate,
                                         bool composite, float background,
                                         const CancelTest& cancel, uint32_t band_rows,
                                         uint32_t strip_columns) {
  if (cancel && cancel()) return std::nullopt;
  if (candidate.width != reference.width || candidate.height != reference.height) return 0.0;
  const Sizes sizes = ssimulacra2_scale_sizes(reference.width, reference.height);
  if (sizes.empty()) return 0.0;
  const Source ref{reference, composite, background, sizes, cancel};
  const Source cand{candidate, composite, background, sizes, cancel};
  Ssimulacra2Workspace work;
  Ssimulacra2Stats stats;
  // A scale whose last cell holds all of it (margins included) has the next scale halved from
  // it rather than made afresh from the full scale's: the same rows either way, made once.
  // Empty otherwise.
  LinearRgb whole_source, whole_distorted;
  LinearRgb source, distorted;
  for (size_t s = 0; s < sizes.size(); ++s) {
    const auto [width, height] = sizes[s];
    const BandPlan plan = band_plan(width, height, band_rows, strip_columns);
    const bool halved = whole_source.height() == height && plan.columns == width;
    Ssimulacra2Sums sums;
    for (uint32_t a = 0; a < height; a += plan.rows) {
      const uint32_t b = std::min(a + plan.rows, height);
      const uint32_t lo = a > kBandBlurMargin ? a - kBandBlurMargin : 0;
      const uint32_t hi = std::min(b + kBandBlurMargin, height);
      for (uint32_t x = 0; x < width; x += plan.columns) {
        if (cancel && cancel()) return std::nullopt;
        const uint32_t x1 = std::min(x + plan.columns, width);
        const uint32_t left = x > kBandBlurMargin ? x - kBandBlurMargin : 0;
        const uint32_t right = std::min(x1 + kBandBlurMargin, width);
        const bool last = b == height && x1 == width;
        if (halved) {
          source = rows_of(whole_source, lo, hi, last);
          distorted = rows_of(whole_distorted, lo, hi, last);
        } else if (!scale_span(ref, s, {left, right, lo, hi}, source) ||
                   !scale_span(cand, s, {left, right, lo, hi}, distorted)) {
          return std::nullopt;
        }
        if (last) {
          whole_source = LinearRgb();
          whole_distorted = LinearRgb();
          if (lo == 0 && left == 0 && right == width && s + 1 < sizes.size()) {
            halve_linear(source, whole_source);
            halve_linear(distorted, whole_distorted);
          }
        }
        add_ssimulacra2_band(source, distorted, a - lo, b - lo, work, sums, int(s), int(sizes.size()),
                             x - left, x1 - left);
      }
    }
    stats.scales.push_back(ssimulacra2_scale_from_sums(sums, width, height));
  }
  return ssimulacra2_from_stats(stats);
}

}  // namespace qm
