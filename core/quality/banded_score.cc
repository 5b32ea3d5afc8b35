#include "quality/banded_score.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace qm {
namespace {

// Output rows of a scale made from the scale above at once.
constexpr uint32_t kHalvingRows = 32;

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;

struct Source {
  const RgbaImage& image;
  bool composite;
  float background;
  const Sizes& sizes;
};

// Rows [r0, r1) of scale `s` of the picture in linear light, made from the full scale's rows a
// few at a time.
LinearRgb scale_rows(const Source& src, size_t s, uint32_t r0, uint32_t r1) {
  if (s == 0)
    return linear_planes(crop_region(src.image, 0, r0, src.image.width, r1 - r0), src.composite,
                         src.background);
  const uint32_t width = src.sizes[s].first, above = src.sizes[s - 1].second;
  LinearRgb out;
  for (auto& p : out.c) p.reshape(width, r1 - r0);
  LinearRgb half;
  for (uint32_t c0 = r0; c0 < r1; c0 += kHalvingRows) {
    const uint32_t c1 = std::min(c0 + kHalvingRows, r1);
    halve_linear(scale_rows(src, s - 1, 2 * c0, std::min(2 * c1, above)), half);
    for (int c = 0; c < 3; ++c)
      std::memcpy(out.c[c].row(c0 - r0), half.c[c].data.data(),
                  size_t{width} * (c1 - c0) * sizeof(float));
  }
  return out;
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

std::optional<double> banded_ssimulacra2(const RgbaImage& reference, const RgbaImage& candidate,
                                         bool composite, float background,
                                         const CancelTest& cancel, uint32_t band_rows) {
  if (cancel && cancel()) return std::nullopt;
  if (candidate.width != reference.width || candidate.height != reference.height) return 0.0;
  const Sizes sizes = ssimulacra2_scale_sizes(reference.width, reference.height);
  if (sizes.empty()) return 0.0;
  const Source ref{reference, composite, background, sizes};
  const Source cand{candidate, composite, background, sizes};
  Ssimulacra2Workspace work;
  Ssimulacra2Stats stats;
  // A scale whose last band holds all its rows (margins included) has the next scale halved
  // from them rather than made afresh from the full scale's: the same rows either way, made
  // once. Empty otherwise.
  LinearRgb whole_source, whole_distorted;
  for (size_t s = 0; s < sizes.size(); ++s) {
    const auto [width, height] = sizes[s];
    const uint32_t band = band_rows ? band_rows
                                    : uint32_t(std::clamp<uint64_t>(kBandSamples / width, 64, height));
    const bool halved = whole_source.height() == height;
    Ssimulacra2Sums sums;
    for (uint32_t a = 0; a < height; a += band) {
      if (cancel && cancel()) return std::nullopt;
      const uint32_t b = std::min(a + band, height);
      const uint32_t lo = a > kBandBlurMargin ? a - kBandBlurMargin : 0;
      const uint32_t hi = std::min(b + kBandBlurMargin, height);
      const bool last = b == height;
      LinearRgb source = halved ? rows_of(whole_source, lo, hi, last) : scale_rows(ref, s, lo, hi);
      LinearRgb distorted = halved ? rows_of(whole_distorted, lo, hi, last) : scale_rows(cand, s, lo, hi);
      if (last) {
        whole_source = LinearRgb();
        whole_distorted = LinearRgb();
        if (lo == 0 && s + 1 < sizes.size()) {
          halve_linear(source, whole_source);
          halve_linear(distorted, whole_distorted);
        }
      }
      add_ssimulacra2_band(source, distorted, a - lo, b - lo, work, sums, int(s), int(sizes.size()));
    }
    stats.scales.push_back(ssimulacra2_scale_from_sums(sums, width, height));
  }
  return ssimulacra2_from_stats(stats);
}

}  // namespace qm
