// SSIMULACRA2 of a picture too large to keep the metric's planes whole. Each scale is measured
// in cells made afresh from the pixels: bands of rows, cut into strips of columns where a scale
// is very wide, each with a margin for the blur, so memory stays near one cell's whatever the
// picture's size or shape; the picture is put into linear light once per scale. The score is the
// whole picture's but for the blur's rounding, which starts afresh at each cell's edges: within a
// few hundredths.
#pragma once

#include <cstdint>
#include <optional>

#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

// Rows of the full scale a band holds when the caller leaves it to the picture's width: about
// this many samples a plane.
inline constexpr uint64_t kBandSamples = uint64_t{1} << 22;
// Rows made past each side of a band (and columns past each side of a strip). The blur's window
// is 5 rows at σ 1.5, but its recursion carries single-precision rounding down the column, which
// fades over tens of rows.
inline constexpr uint32_t kBandBlurMargin = 64;
// A scale wider than this is cut into strips of kStripColumns: a band across it would hold few
// rows, its margins more than half again its own.
inline constexpr uint32_t kStripAbove = 16384;
inline constexpr uint32_t kStripColumns = 2048;

// How a width × height scale is cut: bands of `rows` rows (the whole height at most), each cut
// into strips of `columns` columns (the whole width when it is not cut).
struct BandPlan {
  uint32_t rows = 0, columns = 0;
};
// `band_rows` and `strip_columns`, when set, are the bands' height and the strips' width.
BandPlan band_plan(uint32_t width, uint32_t height, uint32_t band_rows = 0, uint32_t strip_columns = 0);
// The samples of a plane of the largest cell, margins included, over every scale of a
// width × height picture.
uint64_t banded_cell_samples(uint32_t width, uint32_t height);

// The score of `candidate` against `reference` (0 for another size or a picture under 8 × 8),
// composited in encoded sRGB over `background` when `composite`; none when the cancel test
// answered true (asked before each cell and between the few rows a cell is made of).
// `band_rows` and `strip_columns`, when set, cut every scale (band_plan).
std::optional<double> banded_ssimulacra2(const RgbaImage& reference, const RgbaImage& candidate,
                                         bool composite, float background,
                                         const CancelTest& cancel, uint32_t band_rows = 0,
                                         uint32_t strip_columns = 0);

}  // namespace qm
