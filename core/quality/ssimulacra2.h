// SSIMULACRA 2.1 (Sneyers, Cloudinary; published with libjxl 0.8 and later) on linear-light sRGB
// planes: XYB with the opsin bias, recursive Gaussian blur σ 1.5, 2×2 box downscale in linear
// light, up to six scales, SSIM and edge maps with 1- and 4-norms, 108 weights and the final
// mapping. The statistics (`Ssimulacra2Stats`) are measured apart from their weighting
// (`ssimulacra2_from_stats`).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quality/recursive_gaussian.h"

namespace qm {

// Linear-light R, G and B planes of one picture.
struct LinearRgb {
  std::array<Plane, 3> c;
  uint32_t width() const { return c[0].width; }
  uint32_t height() const { return c[0].height; }
};

// The norms of one scale: per XYB channel the SSIM map's 1- and 4-norm, and the edge map's
// artifact 1-, 4-norm and detail-lost 1-, 4-norm.
struct Ssimulacra2Scale {
  std::array<double, 6> ssim{};
  std::array<double, 12> edge{};
};

struct Ssimulacra2Stats {
  std::vector<Ssimulacra2Scale> scales;
};

// The weighted sum of the norms and the published mapping to the score (100 = identical).
double ssimulacra2_from_stats(const Ssimulacra2Stats& stats);

// The source side prepared once: per scale its XYB planes, their blur and the blur of their
// squares (of the channels whose weighted maps read them: at the full scale X and B keep no
// blur of their squares), at most 36 bytes a pixel of the scale, 48 a pixel of the picture
// over all scales. A source
// prepared without the blurs of its full scale keeps 24 bytes a pixel (the full scale's XYB and
// the smaller scales) and every comparison blurs that scale again. Read-only after preparation,
// so many comparisons may share it.
struct Ssimulacra2Source {
  struct Scale {
    std::array<Plane, 3> xyb, mu, sigma_sq;  // mu and sigma_sq empty when not kept
  };
  std::vector<Scale> scales;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytes() const;  // of the kept planes
};

// The distorted side's planes, kept from one comparison to the next so a search does not fill
// fresh memory for every probe. `scales[0]` holds the distorted picture in linear light (or, when
// its rows are made on demand, receives its XYB planes); the rest is scratch (a comparison turns
// each scale into XYB in place, halving it into the next as it goes). The distorted picture's
// blurs are never stored whole: they are made and used a few rows at a time. One comparison at
// a time.
// Parts of one comparison (bands of rows, channels) may run on lanes the queue lends
// (SideBySide); each lent lane has a blur and rows of its own here.
struct Ssimulacra2Workspace {
  Ssimulacra2Workspace();
  ~Ssimulacra2Workspace();
  std::vector<LinearRgb> scales;  // the picture and its halvings
  std::unique_ptr<RecursiveGaussian> blur;
  std::vector<float> fill_rows;  // two linear rows of a picture made on demand
  std::vector<std::unique_ptr<RecursiveGaussian>> side_blurs;  // of lent lanes 1, 2, ...
  std::vector<std::vector<float>> side_rows;
};

// Linear-light rows of a picture made on demand: `fill(y, r, g, b)` writes row y's R, G and B
// samples. The full scale is then made a pair of rows at a time, never held in linear light.
// It may be called from several threads at once, for different rows.
using LinearRowFill = std::function<void(uint32_t y, float* r, float* g, float* b)>;

// Both pictures must be at least 8 × 8 (callers check; smaller input is refused as published).
Ssimulacra2Source prepare_ssimulacra2_source(LinearRgb source, bool keep_full_scale_blurs = true);
Ssimulacra2Source prepare_ssimulacra2_source(uint32_t width, uint32_t height,
                                             const LinearRowFill& fill,
                                             bool keep_full_scale_blurs = true);
Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, LinearRgb distorted);
// The same with the distorted picture already in `work.scales[0]`, which it overwrites.
Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, Ssimulacra2Workspace& work);
// The same with the distorted picture's rows made by `fill` (the same values as from planes).
Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, uint32_t width,
                                   uint32_t height, const LinearRowFill& fill,
                                   Ssimulacra2Workspace& work);
// Convenience: prepare and measure in one go.
double ssimulacra2(LinearRgb source, LinearRgb distorted);

// A picture too large to hold its planes whole is measured one band of rows at a time.
// The sides of each scale measured for a width × height picture, the picture first.
std::vector<std::pair<uint32_t, uint32_t>> ssimulacra2_scale_sizes(uint32_t width, uint32_t height);
// The next scale's planes of `in`, as the metric halves a scale (odd edges repeat their last row
// or column).
void halve_linear(const LinearRgb& in, LinearRgb& out);
// Per XYB channel the six terms of one scale's maps, summed over the rows measured so far.
struct Ssimulacra2Sums {
  std::array<std::array<double, 6>, 3> channel{};
};
// Adds the terms of rows [from, to) of a band of scale `scale` of `scales` (the picture's, as
// ssimulacra2_scale_sizes counts them), of its columns [column_from, column_to) (all of them by
// default): `source` and `distorted` hold that scale's linear samples around them, the same of
// each, with the picture's own rows and columns (or its edge) within the blur's reach of the
// band. Turns both into XYB. Terms that the weighting does not read stay 0.
void add_ssimulacra2_band(LinearRgb& source, LinearRgb& distorted, uint32_t from, uint32_t to,
                          Ssimulacra2Workspace& work, Ssimulacra2Sums& sums, int scale, int scales,
                          uint32_t column_from = 0, uint32_t column_to = UINT32_MAX);
// One scale's norms from its sums over all its rows.
Ssimulacra2Scale ssimulacra2_scale_from_sums(const Ssimulacra2Sums& sums, uint32_t width,
                                             uint32_t height);

}  // namespace qm
