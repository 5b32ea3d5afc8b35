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
    uint32_t band;
  };
  for (const Case c : {Case{333, 517, false, 7}, Case{256, 300, false, 40}, Case{97, 203, true, 5},
                       Case{400, 260, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " band " << c.band);
    const auto [source, candidate] = pair_of(c.w, c.h, c.translucent);
    for (const float bg : {0.0f, 1.0f}) {
      if (!c.translucent && bg > 0) continue;
      const double whole = *ssimulacra2_score(source, candidate, c.translucent, bg, never_cancelled);
      const auto banded = banded_ssimulacra2(source, candidate, c.translucent, bg, never_cancelled, c.band);
      ASSERT_TRUE(banded);
      EXPECT_NEAR(*banded, whole, 0.05);
      EXPECT_GT(whole, 30.0);  // a distortion of the kind a search meets
      EXPECT_LT(whole, 95.0);
    }
  }
}

// The banded score as the metric's own pieces give it with every scale halved whole from the one
// above: each band's rows, margins included, taken from those planes.
double banded_from_whole_scales(const RgbaImage& reference, const RgbaImage& candidate, bool composite,
                                float background, uint32_t band_rows) {
  const auto sizes = ssimulacra2_scale_sizes(reference.width, reference.height);
  LinearRgb source = linear_planes(reference, composite, background);
  LinearRgb distorted = linear_planes(candidate, composite, background);
  const auto rows = [](const LinearRgb& in, uint32_t r0, uint32_t r1) {
    LinearRgb out;
    for (int c = 0; c < 3; ++c) {
      out.c[c].reshape(in.width(), r1 - r0);
      std::copy(in.c[c].row(r0), in.c[c].row(r1), out.c[c].row(0));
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
    const uint32_t band = band_rows ? band_rows : uint32_t(std::clamp<uint64_t>(kBandSamples / width, 64, height));
    Ssimulacra2Sums sums;
    for (uint32_t a = 0; a < height; a += band) {
      const uint32_t b = std::min(a + band, height);
      const uint32_t lo = a > kBandBlurMargin ? a - kBandBlurMargin : 0;
      const uint32_t hi = std::min(b + kBandBlurMargin, height);
      LinearRgb x = rows(source, lo, hi), y = rows(distorted, lo, hi);
      add_ssimulacra2_band(x, y, a - lo, b - lo, work, sums, int(s), int(sizes.size()));
    }
    stats.scales.push_back(ssimulacra2_scale_from_sums(sums, width, height));
  }
  return ssimulacra2_from_stats(stats);
}

// However a scale's rows are made (afresh from the full scale's pixels, or halved from a scale
// held whole), they are the same rows: bands below every scale's height, bands covering all but
// the full scale (the smaller scales halved from the first held whole), odd sides, translucent.
TEST(BandedScore, ScalesMadeEitherWayGiveTheSameScore) {
  struct Case {
    uint32_t w, h;
    bool translucent;
    uint32_t band;
  };
  for (const Case c : {Case{151, 231, false, 7}, Case{301, 517, false, 300}, Case{97, 203, true, 120},
                       Case{400, 260, false, 0}, Case{130, 77, false, 70}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " band " << c.band);
    const auto [source, candidate] = pair_of(c.w, c.h, c.translucent);
    for (const float bg : {0.0f, 1.0f}) {
      if (!c.translucent && bg > 0) continue;
      const auto banded = banded_ssimulacra2(source, candidate, c.translucent, bg, never_cancelled, c.band);
      ASSERT_TRUE(banded);
      EXPECT_EQ(*banded, banded_from_whole_scales(source, candidate, c.translucent, bg, c.band));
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
