#include "quality/banded_score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quality/ssimulacra2.h"
#include "support/png_images.h"

namespace qm {
namespace {

// A photo and a distorted copy: grain added, a smeared block, alpha varied when `translucent`.
std::pair<RgbaImage, RgbaImage> pair_of(uint32_t w, uint32_t h, bool translucent) {
  std::vector<uint8_t> px = test::natural_photo(w, h, 3);
  if (translucent)
    for (size_t i = 3; i < px.size(); i += 4) px[i] = uint8_t(128 + (i / 4) % 128);
  std::vector<uint8_t> out = px;
  for (size_t i = 0; i < out.size(); ++i)
    if (i % 4 != 3) out[i] = uint8_t(std::clamp(int(out[i]) + int(uint32_t(i * 2654435761u) >> 29) - 4, 0, 255));
  for (uint32_t y = h / 3; y < h / 2; ++y)
    for (uint32_t x = 1; x < w / 2; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t{y} * w + x) * 4 + c;
        out[i] = uint8_t((out[i - 4] + out[i]) / 2);
      }
  return {test::rgba8_image(w, h, std::move(px)), test::rgba8_image(w, h, std::move(out))};
}

// Bands of a few rows at every scale, odd sides (so halving repeats edges inside the bands' rows),
// and a translucent picture over both backgrounds: the whole picture's score each time, but for
// the blur's rounding down each band.
TEST(BandedScore, MatchesTheWholePicturesScore) {
  struct Case {
    uint32_t w, h;
    bool translucent;
    uint32_t band, strip;
  };
  for (const Case c : {Case{333, 517, false, 7, 0}, Case{256, 300, false, 40, 0}, Case{97, 203, true, 5, 0},
                       Case{400, 260, false, 0, 0}, Case{333, 517, false, 40, 30}, Case{97, 203, true, 0, 20},
                       Case{18000, 24, false, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " band " << c.band << " strip " << c.strip);
    const auto [source, candidate] = pair_of(c.w, c.h, c.translucent);
    for (const float bg : {0.0f, 1.0f}) {
      if (!c.translucent && bg > 0) continue;
      const double whole = *ssimulacra2_score(source, candidate, c.translucent, bg, never_cancelled);
      const auto banded =
          banded_ssimulacra2(source, candidate, c.translucent, bg, never_cancelled, c.band, c.strip);
      ASSERT_TRUE(banded);
      EXPECT_NEAR(*banded, whole, 0.05);
      EXPECT_GT(whole, 30.0);  // a distortion of the kind a search meets
      EXPECT_LT(whole, 95.0);
    }
  }
}

// The banded score as the metric's own pieces give it with every scale halved whole from the one
// above: each cell's rows and columns, margins included, taken from those planes.
double banded_from_whole_scales(const RgbaImage& reference, const RgbaImage& candidate, bool composite,
                                float background, uint32_t band_rows, uint32_t strip_columns) {
  const auto sizes = ssimulacra2_scale_sizes(reference.width, reference.height);
  LinearRgb source = linear_planes(reference, composite, background);
  LinearRgb distorted = linear_planes(candidate, composite, background);
  const auto cell = [](const LinearRgb& in, uint32_t x0, uint32_t x1, uint32_t r0, uint32_t r1) {
    LinearRgb out;
    for (int c = 0; c < 3; ++c) {
      out.c[c].reshape(x1 - x0, r1 - r0);
      for (uint32_t r = r0; r < r1; ++r)
        std::copy(in.c[c].row(r) + x0, in.c[c].row(r) + x1, out.c[c].row(r - r0));
    }
    return out;
  };
  Ssimulacra2Workspace work;
  Ssimulacra2Stats stats;
  for (size_t s = 0; s < sizes.size(); ++s) {
    if (s > 0) {
      LinearRgb a, b;
      halve_linear(source, a);
      halve_linear(distorted, b);
      source = std::move(a);
      distorted = std::move(b);
    }
    const auto [width, height] = sizes[s];
    EXPECT_EQ(source.width(), width);
    EXPECT_EQ(source.height(), height);
    const BandPlan plan = band_plan(width, height, band_rows, strip_columns);
    Ssimulacra2Sums sums;
    for (uint32_t a = 0; a < height; a += plan.rows) {
      const uint32_t b = std::min(a + plan.rows, height);
      const uint32_t lo = a > kBandBlurMargin ? a - kBandBlurMargin : 0;
      const uint32_t hi = std::min(b + kBandBlurMargin, height);
      for (uint32_t x0 = 0; x0 < width; x0 += plan.columns) {
        const uint32_t x1 = std::min(x0 + plan.columns, width);
        const uint32_t left = x0 > kBandBlurMargin ? x0 - kBandBlurMargin : 0;
        const uint32_t right = std::min(x1 + kBandBlurMargin, width);
        LinearRgb x = cell(source, left, right, lo, hi), y = cell(distorted, left, right, lo, hi);
        add_ssimulacra2_band(x, y, a - lo, b - lo, work, sums, int(s), int(sizes.size()), x0 - left, x1 - left);
      }
    }
    stats.scales.push_back(ssimulacra2_scale_from_sums(sums, width, height));
  }
  return ssimulacra2_from_stats(stats);
}

// However a scale's cells are made (afresh from the full scale's pixels a few rows and columns
// at a time, or halved from a scale held whole), they are the same samples: bands below every
// scale's height, bands covering all but the full scale (the smaller scales halved from the first
// held whole), strips of columns (odd ones too), a scale wide enough to be cut on its own, odd
// sides, translucent.
TEST(BandedScore, ScalesMadeEitherWayGiveTheSameScore) {
  struct Case {
    uint32_t w, h;
    bool translucent;
    uint32_t band, strip;
  };
  for (const Case c : {Case{151, 231, false, 7, 0}, Case{301, 517, false, 300, 0}, Case{97, 203, true, 120, 0},
                       Case{400, 260, false, 0, 0}, Case{130, 77, false, 70, 0}, Case{301, 517, false, 300, 77},
                       Case{97, 203, true, 20, 33}, Case{2100, 37, false, 0, 1001}, Case{33000, 9, false, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " band " << c.band << " strip " << c.strip);
    const auto [source, candidate] = pair_of(c.w, c.h, c.translucent);
    for (const float bg : {0.0f, 1.0f}) {
      if (!c.translucent && bg > 0) continue;
      const auto banded =
          banded_ssimulacra2(source, candidate, c.translucent, bg, never_cancelled, c.band, c.strip);
      ASSERT_TRUE(banded);
      EXPECT_EQ(*banded, banded_from_whole_scales(source, candidate, c.translucent, bg, c.band, c.strip));
    }
  }
}

// A band of rows across a very wide scale holds few rows and margins of more: such scales are cut
// into strips, so the largest cell of a thin picture holds no more than a square picture's of
// about the same pixels (and both near kBandSamples), whichever side is long.
TEST(BandPlan, ThinPicturesCellsAreBoundedLikeSquareOnes) {
  struct Case {
    uint32_t w, h, square;
  };
  for (const Case c : {Case{65535, 257, 4104}, Case{65500, 301, 4440}, Case{301, 65500, 4440},
                       Case{1000000, 17, 4124}, Case{20000, 1000, 4472}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const uint64_t thin = banded_cell_samples(c.w, c.h), square = banded_cell_samples(c.square, c.square);
    EXPECT_LE(thin, square * 3 / 2);
    EXPECT_LE(square, kBandSamples * 3 / 2);
    for (const auto& [w, h] : ssimulacra2_scale_sizes(c.w, c.h)) {
      const BandPlan plan = band_plan(w, h);
      EXPECT_LE(plan.columns, w);
      EXPECT_LE(plan.rows, h);
      EXPECT_LE(uint64_t{plan.columns} * plan.rows, kBandSamples);
      // Margins at most half again a cell's own samples, unless the cell is the whole scale.
      if (plan.columns < w || plan.rows < h)
        EXPECT_LE(std::min<uint64_t>(plan.columns + 2 * kBandBlurMargin, w) *
                      std::min<uint64_t>(plan.rows + 2 * kBandBlurMargin, h),
                  uint64_t{plan.columns} * plan.rows * 3 / 2 + uint64_t{kBandBlurMargin} * kBandBlurMargin * 4);
    }
  }
}

// A thin picture's stop is asked for at every cell and between the few rows a cell is made of,
// not once for all its width: a stop answered at any ask ends the score there, asked no more.
TEST(BandedScore, AThinPictureAsksForTheStopCellByCell) {
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{40000, 24}, {24, 40000}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const auto [source, candidate] = pair_of(w, h, false);
    int asked = 0;
    ASSERT_TRUE(banded_ssimulacra2(source, candidate, false, 0.0f, [&] { return ++asked < 0; }));
    uint64_t cells = 0;
    for (const auto& [sw, sh] : ssimulacra2_scale_sizes(w, h)) {
      const BandPlan plan = band_plan(sw, sh);
      cells += uint64_t{(sw + plan.columns - 1) / plan.columns} * ((sh + plan.rows - 1) / plan.rows);
    }
    EXPECT_GE(uint64_t(asked), cells);
    EXPECT_GE(asked, w > h ? int(w / kStripColumns) : 2);
    for (const int stop_at : {2, asked / 2, asked}) {
      int seen = 0;
      EXPECT_FALSE(banded_ssimulacra2(source, candidate, false, 0.0f, [&] { return ++seen == stop_at; }));
      EXPECT_EQ(seen, stop_at);
    }
  }
}

TEST(BandedScore, OtherSizesScoreZeroAndAStopEndsIt) {
  const auto [source, candidate] = pair_of(120, 90, false);
  EXPECT_EQ(*banded_ssimulacra2(source, crop_region(candidate, 0, 0, 100, 90), false, 0.0f, never_cancelled), 0.0);
  EXPECT_EQ(*banded_ssimulacra2(source, source, false, 0.0f, never_cancelled), 100.0);
  int asked = 0;
  EXPECT_FALSE(banded_ssimulacra2(source, candidate, false, 0.0f, [&] { return ++asked == 3; }, 8));
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace qm
