// The metric's two forms (vector and portable) and its row-by-row blur: the row sweep gives the
// blurs' exact values on awkward sizes, both forms agree, a source prepared without its full
// scale's blurs scores exactly as one prepared with them, and maps without weight are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "jobs/spare_lanes.h"
#include "quality/metric.h"
#include "quality/recursive_gaussian.h"
#include "quality/ssimulacra2.h"

namespace qm {
namespace {

// Switches the metric to its portable code for a scope.
struct PortableMath {
  explicit PortableMath(bool on) { set_metric_portable_math(on); }
  ~PortableMath() { set_metric_portable_math(false); }
};

Plane noise_plane(uint32_t w, uint32_t h, uint32_t seed) {
  Plane p(w, h);
  uint32_t v = seed;
  for (auto& x : p.data) {
    v = v * 1664525u + 1013904223u;
    x = float(v >> 8) / float(1 << 24);
  }
  return p;
}

// Smooth shapes and noise; `distort` adds blockiness and lowers the noise in places.
RgbaImage photo_like(uint32_t w, uint32_t h, bool distort) {
  Bits8 s(size_t{w} * h * 4);
  uint32_t v = 7;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      v = v * 1664525u + 1013904223u;
      const double fx = double(x) / w, fy = double(y) / h;
      const double base = 0.5 + 0.3 * std::sin(fx * 7 + fy * 3) * std::cos(fy * 11 - fx * 2);
      double noise = (double((v >> 24) & 0xFF) - 127.5) / 255.0 * 0.1;
      if (distort) noise = noise * (0.5 + 0.5 * std::sin(x * 0.3)) + ((x / 8 + y / 8) % 2) * 0.01;
      const double c[3] = {base + noise, base * 0.8 + noise, 1.0 - base * 0.6 + noise};
      uint8_t* px = &s[(size_t{y} * w + x) * 4];
      for (int k = 0; k < 3; ++k)
        px[k] = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(c[k], 0.0), 1.0) * 255.0));
      px[3] = 255;
    }
  return RgbaImage{std::move(s), w, h, false};
}

// blur_rows hands every row's columns over once, rows in order within each strip, with the
// values of blur and blur_product bit for bit (and writes them to the planes asked for).
TEST(BlurRows, SameValuesAsWholePlaneBlurs) {
  for (bool portable : {false, true}) {
    const PortableMath mode(portable);
    for (const auto& size : {std::pair{1u, 1u}, {7u, 13u}, {37u, 21u}, {130u, 9u}, {301u, 70u}}) {
      const uint32_t w = size.first, h = size.second;
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (portable ? " portable" : ""));
      const Plane a = noise_plane(w, h, 1), b = noise_plane(w, h, 2);
      RecursiveGaussian blur(1.5);
      Plane want[4];
      blur.blur(a, want[0]);
      blur.blur_product(a, b, want[1]);
      blur.blur(b, want[2]);
      blur.blur_product(b, b, want[3]);
      Plane written;
      const BlurInput in[4] = {{&a, nullptr, nullptr},
                               {&a, &b, nullptr},
                               {&b, nullptr, &written},
                               {&b, &b, nullptr}};
      std::vector<uint32_t> seen(size_t{w} * h, 0);
      std::vector<uint32_t> next_row(w, 0);  // per column: the row it expects next
      bool mismatch = false, out_of_order = false;
      blur.blur_rows(in, 4, [&](uint32_t y, uint32_t x0, uint32_t n, const float* const* rows) {
        for (uint32_t x = x0; x < x0 + n; ++x) {
          ++seen[size_t{y} * w + x];
          out_of_order |= next_row[x] != y;
          next_row[x] = y + 1;
          for (int k = 0; k < 4; ++k) mismatch |= rows[k][x] != want[k].row(y)[x];
        }
      });
      EXPECT_FALSE(mismatch);
      EXPECT_FALSE(out_of_order);
      for (uint32_t c : seen) ASSERT_EQ(c, 1u);
      ASSERT_EQ(written.width, w);
      ASSERT_EQ(written.height, h);
      for (size_t i = 0; i < written.data.size(); ++i) ASSERT_EQ(written.data[i], want[2].data[i]);
    }
  }
}

// The vector and the portable forms of the blur give the same values bit for bit, on sides
// around the vector form's chunks of 64 columns and strips of 128.
TEST(BlurRows, FormsGiveTheSameValues) {
  for (const auto& size : {std::pair{5u, 3u}, {63u, 9u}, {64u, 17u}, {65u, 8u}, {129u, 12u},
                           {200u, 31u}}) {
    const uint32_t w = size.first, h = size.second;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Plane a = noise_plane(w, h, 3), b = noise_plane(w, h, 4);
    Plane whole[2][2], rows[2][2];
    for (int portable = 0; portable < 2; ++portable) {
      const PortableMath mode(portable != 0);
      RecursiveGaussian blur(1.5);
      blur.blur(a, whole[portable][0]);
      blur.blur_product(a, b, whole[portable][1]);
      const BlurInput in[2] = {{&a, nullptr, &rows[portable][0]}, {&a, &b, &rows[portable][1]}};
      blur.blur_rows(in, 2, [](uint32_t, uint32_t, uint32_t, const float* const*) {});
    }
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(whole[0][k].data.size(), size_t{w} * h);
      for (size_t i = 0; i < whole[0][k].data.size(); ++i) {
        ASSERT_EQ(whole[0][k].data[i], whole[1][k].data[i]) << k << " at " << i;
        ASSERT_EQ(rows[0][k].data[i], rows[1][k].data[i]) << k << " at " << i;
      }
    }
  }
}

// A picture whose linear rows are made on demand (the full scale then never held in linear
// light) has the same statistics, bit for bit, as one handed over as planes: odd and even sides,
// both forms, the source side and the distorted side.
TEST(Ssimulacra2Paths, RowsMadeOnDemandGiveThePlanesStatistics) {
  for (const auto& size : {std::pair{203u, 117u}, {64u, 9u}, {9u, 64u}, {1031u, 66u}})
    for (bool portable : {false, true}) {
      const uint32_t w = size.first, h = size.second;
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (portable ? " portable" : ""));
      const PortableMath mode(portable);
      const RgbaImage a = photo_like(w, h, false), b = photo_like(w, h, true);
      const LinearRgb la = linear_planes(a, false, 0.0f), lb = linear_planes(b, false, 0.0f);
      const auto rows_of = [](const LinearRgb& pic) -> LinearRowFill {
        return [&pic](uint32_t y, float* r, float* g, float* bl) {
          std::copy_n(pic.c[0].row(y), pic.width(), r);
          std::copy_n(pic.c[1].row(y), pic.width(), g);
          std::copy_n(pic.c[2].row(y), pic.width(), bl);
        };
      };
      for (bool keep : {true, false}) {
        const Ssimulacra2Source planes = prepare_ssimulacra2_source(LinearRgb(la), keep);
        const Ssimulacra2Source rows = prepare_ssimulacra2_source(w, h, rows_of(la), keep);
        ASSERT_EQ(planes.scales.size(), rows.scales.size());
        for (size_t s = 0; s < planes.scales.size(); ++s)
          for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(planes.scales[s].xyb[c].data, rows.scales[s].xyb[c].data) << s << c;
            EXPECT_EQ(planes.scales[s].mu[c].data, rows.scales[s].mu[c].data) << s << c;
            EXPECT_EQ(planes.scales[s].sigma_sq[c].data, rows.scales[s].sigma_sq[c].data) << s << c;
          }
        Ssimulacra2Workspace work;  // used twice: the second comparison reuses its planes
        for (int round = 0; round < 2; ++round) {
          const Ssimulacra2Stats want = ssimulacra2_stats(planes, LinearRgb(lb));
          const Ssimulacra2Stats got = ssimulacra2_stats(rows, w, h, rows_of(lb), work);
          ASSERT_EQ(want.scales.size(), got.scales.size());
          for (size_t s = 0; s < want.scales.size(); ++s) {
            EXPECT_EQ(want.scales[s].ssim, got.scales[s].ssim) << s;
            EXPECT_EQ(want.scales[s].edge, got.scales[s].edge) << s;
          }
        }
      }
    }
}

// Sizes that leave remainders in every vector loop; the second pair's halvings run down to
// the last scale. Per form, a source without its full scale's blurs scores the same; the two
// forms differ only in the order of the double sums.
TEST(Ssimulacra2Paths, FormsAgreeAndLeanSourceScoresTheSame) {
  for (const auto& size : {std::pair{203u, 117u}, {1031u, 66u}}) {
    const uint32_t w = size.first, h = size.second;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const RgbaImage a = photo_like(w, h, false), b = photo_like(w, h, true);
    double score[2];
    for (bool portable : {false, true}) {
      const PortableMath mode(portable);
      const double full = ssimulacra2_from_stats(ssimulacra2_stats(
          prepare_ssimulacra2_source(linear_planes(a, false, 0.0f), true),
          linear_planes(b, false, 0.0f)));
      const double lean = ssimulacra2_from_stats(ssimulacra2_stats(
          prepare_ssimulacra2_source(linear_planes(a, false, 0.0f), false),
          linear_planes(b, false, 0.0f)));
      EXPECT_EQ(full, lean) << portable;
      score[portable] = full;
    }
    EXPECT_GT(score[0], 0.0);
    EXPECT_LT(score[0], 95.0);
    EXPECT_NEAR(score[0], score[1], 1e-9);
  }
}

// Maps that the weighting does not read are not made: their norms stay 0, any other value in
// their place leaves the score as it is, and the maps made carry values (at the full scale X
// and B keep their edge maps only). The weights run in order over the scales measured, so a
// picture with fewer scales leaves out other maps. Both forms, a source with and without its
// full scale's blurs.
TEST(Ssimulacra2Paths, MapsWithoutWeightAreLeftOut) {
  for (const auto& size : {std::pair{203u, 117u}, {40u, 40u}}) {
    const uint32_t w = size.first, h = size.second;
    const RgbaImage a = photo_like(w, h, false), b = photo_like(w, h, true);
    for (bool portable : {false, true})
      for (bool keep : {true, false}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (portable ? " portable" : "") +
                     (keep ? "" : " lean"));
        const PortableMath mode(portable);
        const Ssimulacra2Stats stats = ssimulacra2_stats(
            prepare_ssimulacra2_source(linear_planes(a, false, 0.0f), keep), linear_planes(b, false, 0.0f));
        ASSERT_EQ(stats.scales.size(), ssimulacra2_scale_sizes(w, h).size());
        // Six scales: X and B at the full scale have edge maps only, Y both.
        if (stats.scales.size() == 6)
          for (int c : {0, 2}) {
            EXPECT_EQ(stats.scales[0].ssim[c * 2], 0.0) << c;
            EXPECT_EQ(stats.scales[0].ssim[c * 2 + 1], 0.0) << c;
            EXPECT_GT(stats.scales[0].edge[c * 4 + 1], 0.0) << c;
          }
        EXPECT_GT(stats.scales[0].ssim[2], 0.0);
        const double score = ssimulacra2_from_stats(stats);
        Ssimulacra2Stats filled = stats;
        int zeros = 0;
        for (auto& scale : filled.scales) {
          for (double& v : scale.ssim) zeros += v == 0.0 ? (v = 0.37, 1) : 0;
          for (double& v : scale.edge) zeros += v == 0.0 ? (v = 0.37, 1) : 0;
        }
        EXPECT_GE(zeros, 4);
        EXPECT_EQ(ssimulacra2_from_stats(filled), score);
      }
  }
}

// A reference prepared whole over 4,000,000 pixels keeps one region and no full-scale blurs (a
// source without them scores the same: see above).
TEST(Ssimulacra2Paths, WholeReferenceOfALargePicture) {
  const uint32_t w = 2064, h = 1960;
  Bits8 pa(size_t{w} * h * 4), pb(size_t{w} * h * 4);
  uint32_t v = 3;
  for (size_t i = 0; i < pa.size(); ++i) {
    v = v * 1664525u + 1013904223u;
    const uint8_t smooth = static_cast<uint8_t>((i / 4 % w + i / 4 / w) / 16);
    pa[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(smooth + (v >> 29));
    pb[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(smooth + (v >> 30));
  }
  const RgbaImage a{std::move(pa), w, h, false}, b{std::move(pb), w, h, false};
  const MetricReference ref = prepare_whole_reference(a);
  ASSERT_EQ(ref.regions.size(), 1u);
  EXPECT_EQ(ref.regions[0], (MetricRegion{0, 0, w, h}));
  ASSERT_TRUE(ref.plain[0]);
  EXPECT_TRUE(ref.plain[0]->scales[0].mu[0].data.empty());
  EXPECT_LT(ref.plain[0]->bytes(), size_t{25} * w * h);
  const auto score = compare_images(ref, b, never_cancelled);
  ASSERT_TRUE(score);
  EXPECT_GT(*score, 50.0);
  EXPECT_LT(*score, 99.0);
}

// Lanes lent to a comparison (its bands of rows, channels and regions side by side) change no
// score: whole pictures and tiles, with and without their full scale's blurs kept.
TEST(Ssimulacra2Paths, LanesLentChangeNoScore) {
  const struct {
    uint32_t w, h;
    bool whole;
  } cases[] = {{730, 610, true}, {2100, 2000, false}, {2100, 2000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.whole ? " whole" : " tiles"));
    const RgbaImage a = photo_like(c.w, c.h, false), b = photo_like(c.w, c.h, true);
    double scores[2] = {};
    for (unsigned spare : {0u, 3u}) {
      set_spare_lanes(spare);
      const MetricReference ref = c.whole ? prepare_whole_reference(a) : prepare_reference(a);
      const auto score = compare_images(ref, b, never_cancelled);
      ASSERT_TRUE(score);
      scores[spare ? 1 : 0] = *score;
    }
    set_spare_lanes(0);
    EXPECT_EQ(scores[0], scores[1]);
  }
}

}  // namespace
}  // namespace qm
