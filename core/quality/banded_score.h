// SSIMULACRA2 of a picture too large to keep the metric's planes whole. Each scale is measured
// in bands of rows made afresh from the pixels, with a margin of rows for the blur, so memory
// stays near one band's whatever the picture's size; the picture is put into linear light once
// per scale. The score is the whole picture's but for the blur's rounding, which starts afresh
// above each band: within a few hundredths.
#pragma once

#include <cstdint>
#include <optional>

#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

// Rows of the full scale a band holds when the caller leaves it to the picture's width: about
// this many samples a plane.
inline constexpr uint64_t kBandSamples = uint64_t{1} << 22;
// Rows made past each side of a band. The blur's window is 5 rows at σ 1.5, but its recursion
// carries single-precision rounding down the column, which fades over tens of rows.
inline constexpr uint32_t kBandBlurMargin = 64;

// The score of `candidate` against `reference` (0 for another size or a picture under 8 × 8),
// composited in encoded sRGB over `background` when `composite`; none when the cancel test
// answered true (asked before each band). `band_rows`, when set, is every scale's band height.
std::optional<double> banded_ssimulacra2(const RgbaImage& reference, const RgbaImage& candidate,
                                         bool composite, float background,
                                         const CancelTest& cancel, uint32_t band_rows = 0);

}  // namespace qm
