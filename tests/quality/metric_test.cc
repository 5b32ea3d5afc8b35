#include <gtest/gtest.h>

#include <cmath>

#include "quality/metric.h"
#include "quality/srgb.h"
#include "quality/metric_coverage.h"

namespace qm {
namespace {

RgbaImage pattern8(uint32_t w, uint32_t h, uint8_t alpha = 255, uint32_t seed = 1) {
  Bits8 s(size_t{w} * h * 4);
  uint32_t v = seed;
  for (size_t i = 0; i < s.size(); ++i) {
    v = v * 1103515245u + 12345u;
    s[i] = i % 4 == 3 ? alpha : static_cast<uint8_t>(v >> 24);
  }
  return RgbaImage{std::move(s), w, h, false};
}

RgbaImage flat8(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
  Bits8 s(size_t{w} * h * 4);
  for (size_t i = 0; i < s.size(); ++i) s[i] = px[i % 4];
  return RgbaImage{std::move(s), w, h, false};
}

// Counts how often the metric asks whether to stop.
struct CountingCancel {
  int asked = 0;
  bool answer = false;
  CancelTest test() {
    return [this] {
      ++asked;
      return answer;
    };
  }
};

// The job memory estimates count the scored pixels from the size alone: the same as the regions.
// A thin picture (a side below 512) is tiled across its short side in tiles of about a square
// tile's pixels, along its long side at multiples of 16; one with a side below 8 is compared whole.
TEST(MetricRegions, WholeOrSevenTiles) {
  struct Case {
    uint32_t w, h;
    size_t regions;
    uint32_t tile_w, tile_h;
  };
  for (const Case& c : {Case{2000, 2000, 1, 0, 0}, Case{511, 7827, 1, 0, 0}, Case{2000, 2001, 7, 512, 512},
                        Case{1023, 3911, 7, 512, 512}, Case{3000, 2000, 7, 512, 512},
                        Case{511, 10000, 7, 511, 512}, Case{300, 14000, 7, 300, 864},
                        Case{14000, 300, 7, 864, 300}, Case{600000, 8, 7, 32768, 8},
                        Case{7, 600000, 1, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto regions = metric_regions(flat8(c.w, c.h, {9, 9, 9, 255}));
    ASSERT_EQ(regions.size(), c.regions);
    uint64_t area = 0;
    for (const auto& r : regions) area += uint64_t{r.width} * r.height;
    EXPECT_EQ(metric_scored_pixels(c.w, c.h), area);
    if (c.regions == 1) {
      EXPECT_EQ(regions[0], (MetricRegion{0, 0, c.w, c.h}));
      continue;
    }
    EXPECT_LE(area, 7u * 512 * 512);
    EXPECT_GE(area, 7u * 512 * 512 * 9 / 10);
    for (const auto& r : regions) {
      EXPECT_EQ(r.width, c.tile_w);
      EXPECT_EQ(r.height, c.tile_h);
      EXPECT_TRUE(r.x % c.tile_w == 0 && r.x + r.width <= c.w && r.y % c.tile_h == 0 && r.y + r.height <= c.h);
      EXPECT_EQ((c.w < c.h ? r.y : r.x) % 16, 0u);
    }
  }
}

// A flat source: the six first tiles in row order, then the pick hashed from the size.
TEST(MetricRegions, FlatSourceTakesRowOrderThenHashedPick) {
  const uint32_t w = 2000, h = 2001;
  const auto regions = metric_regions(flat8(w, h, {50, 60, 70, 255}));
  ASSERT_EQ(regions.size(), 7u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(regions[i], (MetricRegion{i % 3 * 512, i / 3 * 512, 512, 512}));
  const uint64_t hash = ((uint64_t{w} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{h} * 0xC2B2AE3D27D4EB4Full)) >> 17;
  const uint32_t pick = 6 + static_cast<uint32_t>(hash % 3);
  EXPECT_EQ(regions[6], (MetricRegion{pick % 3 * 512, pick / 3 * 512, 512, 512}));
}

// Noise in one tile only, square or thin: that tile first, then the flat ones in row order.
TEST(MetricRegions, DetailedTilesFirst) {
  struct Case {
    uint32_t w, h;
    MetricRegion noisy, second;
  };
  for (const Case& c : {Case{2000, 2001, {1024, 1024, 512, 512}, {0, 0, 512, 512}},
                        Case{14000, 300, {4320, 0, 864, 300}, {0, 0, 864, 300}},
                        Case{300, 14000, {0, 4320, 300, 864}, {0, 0, 300, 864}}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto img = flat8(c.w, c.h, {50, 60, 70, 255});
    const auto noise = pattern8(c.noisy.width, c.noisy.height);
    auto& s = std::get<Bits8>(img.pixels);
    for (uint32_t y = 0; y < c.noisy.height; ++y)
      for (uint32_t x = 0; x < c.noisy.width; ++x)
        for (int k = 0; k < 3; ++k)
          s[((size_t{c.noisy.y + y} * c.w) + c.noisy.x + x) * 4 + k] =
              (*noise.bits8())[(size_t{y} * c.noisy.width + x) * 4 + k];
    const auto regions = metric_regions(img);
    ASSERT_EQ(regions.size(), 7u);
    EXPECT_EQ(regions[0], c.noisy);
    EXPECT_EQ(regions[1], c.second);
  }
}

TEST(SortTiles, StableMostDetailedFirst) {
  for (size_t n : {5u, 30u}) {
    std::vector<TileDetail> tiles;
    for (uint32_t i = 0; i < n; ++i) tiles.push_back({i, 0, 1, 1, double(i % 3)});
    sort_tiles_by_detail(tiles);
    for (size_t i = 1; i < n; ++i) {
      ASSERT_GE(tiles[i - 1].detail, tiles[i].detail);
      if (tiles[i - 1].detail == tiles[i].detail) ASSERT_LT(tiles[i - 1].x, tiles[i].x);
    }
  }
}

TEST(CompareImages, IdenticalScoresHundredAndDistortionLess) {
  const auto src = pattern8(24, 20);
  const auto ref = prepare_reference(src);
  EXPECT_EQ(*compare_images(ref, src, never_cancelled), 100.0);
  auto worse = src;
  for (auto& v : std::get<Bits8>(worse.pixels)) v = static_cast<uint8_t>(v / 2 + 60);
  const auto s = compare_images(ref, worse, never_cancelled);
  ASSERT_TRUE(s);
  EXPECT_LT(*s, 90.0);
  EXPECT_GE(*s, -100.0);
}

// A whole-canvas reference reads only its prepared planes, so it keeps no copy of the picture's
// pixels; its scores are the direct computation's, opaque or translucent. A picture too small to
// measure keeps its pixels for the exact check.
TEST(CompareImages, WholeReferenceKeepsNoCopyOfThePicture) {
  struct Case {
    const char* name;
    RgbaImage source;
    bool copied;
  };
  const Case cases[] = {{"opaque", pattern8(40, 32), false},
                        {"translucent", pattern8(40, 32, 128), false},
                        {"tiny", pattern8(7, 12), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const MetricReference& ref : {prepare_reference(c.source), prepare_whole_reference(c.source)}) {
      ASSERT_EQ(ref.region_images.size(), 1u);
      EXPECT_EQ(ref.region_images[0].width, c.source.width);
      EXPECT_EQ(ref.region_images[0].height, c.source.height);
      EXPECT_EQ(ref.region_images[0].pixels == c.source.pixels, c.copied);
      EXPECT_EQ(*compare_images(ref, c.source, never_cancelled), 100.0);
      auto worse = c.source;
      Bits8& px = std::get<Bits8>(worse.pixels);
      for (size_t i = 0; i < px.size(); ++i)
        if (i % 4 != 3) px[i] = static_cast<uint8_t>(px[i] / 2 + 60);
      const bool composite = c.source.width >= 8 && std::get<Bits8>(c.source.pixels)[3] < 255;
      const double direct = c.copied ? 0.0
                                     : std::fmin(*ssimulacra2_score(c.source, worse, composite, 0.0f, never_cancelled),
                                                 *ssimulacra2_score(c.source, worse, composite, 1.0f, never_cancelled));
      EXPECT_DOUBLE_EQ(*compare_images(ref, worse, never_cancelled), direct);
    }
  }
}

TEST(CompareImages, WrongSizeScoresZeroWithoutAsking) {
  CountingCancel cancel;
  const auto ref = prepare_reference(pattern8(16, 16));
  EXPECT_EQ(*compare_images(ref, pattern8(17, 16), cancel.test()), 0.0);
  EXPECT_EQ(cancel.asked, 0);
}

// Below 8 pixels in a side the comparison is exact: 100 or 0, and the cancel test is not asked.
TEST(CompareImages, TinyImagesCompareExactly) {
  CountingCancel cancel;
  const auto src = pattern8(7, 12);
  const auto ref = prepare_reference(src);
  RgbaImage wide{to_rgba16(src), 7, 12, false};
  EXPECT_EQ(*compare_images(ref, wide, cancel.test()), 100.0);
  auto other = src;
  std::get<Bits8>(other.pixels)[0] ^= 1;
  EXPECT_EQ(*compare_images(ref, other, cancel.test()), 0.0);
  EXPECT_EQ(cancel.asked, 0);
}

TEST(CompareImages, CancelAskedOncePerComputation) {
  const auto src = pattern8(16, 16);
  const auto ref = prepare_reference(src);
  CountingCancel plain;
  ASSERT_TRUE(compare_images(ref, src, plain.test()));
  EXPECT_EQ(plain.asked, 1);
  // One transparent candidate pixel turns compositing on: over black, then over white.
  auto holed = src;
  std::get<Bits8>(holed.pixels)[3] = 0;
  CountingCancel composite;
  ASSERT_TRUE(compare_images(ref, holed, composite.test()));
  EXPECT_EQ(composite.asked, 2);
  CountingCancel stop;
  stop.answer = true;
  EXPECT_FALSE(compare_images(ref, src, stop.test()));
  EXPECT_EQ(stop.asked, 1);
}

TEST(CompareImages, SevenTilesAskPerRegion) {
  const auto src = flat8(2000, 2001, {90, 120, 30, 255});
  const auto ref = prepare_reference(src);
  ASSERT_EQ(ref.regions.size(), 7u);
  CountingCancel cancel;
  EXPECT_EQ(*compare_images(ref, src, cancel.test()), 100.0);
  EXPECT_EQ(cancel.asked, 7);
}

// A tiled reference keeps no copy of its tiles' pixels: their planes come from the picture's own
// rows, and each tile scores as the direct computation on that tile does.
TEST(CompareImages, TiledReferenceKeepsNoCopyOfTheTiles) {
  const auto src = pattern8(2000, 2001);
  const auto ref = prepare_reference(src);
  ASSERT_EQ(ref.regions.size(), 7u);
  auto cand = src;
  Bits8& px = std::get<Bits8>(cand.pixels);
  for (size_t i = 0; i < px.size(); ++i)
    if (i % 4 != 3) px[i] = static_cast<uint8_t>(px[i] / 2 + 60);
  double direct = 100.0;
  for (size_t i = 0; i < ref.regions.size(); ++i) {
    const MetricRegion& r = ref.regions[i];
    EXPECT_TRUE(ref.region_images[i].bits8() && ref.region_images[i].bits8()->empty());
    EXPECT_EQ(ref.region_images[i].width, r.width);
    EXPECT_EQ(ref.region_images[i].height, r.height);
    direct = std::fmin(direct, *ssimulacra2_score(crop_region(src, r.x, r.y, r.width, r.height),
                                                  crop_region(cand, r.x, r.y, r.width, r.height),
                                                  false, 0.0f, never_cancelled));
  }
  EXPECT_LT(direct, 100.0);
  EXPECT_NEAR(*compare_images(ref, cand, never_cancelled), direct, 1e-9);
  EXPECT_EQ(*compare_images(ref, src, never_cancelled), 100.0);
}

// A tiled reference reads the candidate's tiles alone, as compare_region_images does: a
// translucent pixel outside every tile changes no score, one inside a tile does.
TEST(CompareImages, PixelsOutsideTheTilesChangeNoScore) {
  const auto src = flat8(2000, 2001, {90, 120, 30, 255});
  const auto ref = prepare_reference(src);
  ASSERT_EQ(ref.regions.size(), 7u);
  auto cand = flat8(2000, 2001, {96, 118, 36, 255});
  const double plain = *compare_images(ref, cand, never_cancelled);
  EXPECT_LT(plain, 100.0);
  std::vector<RgbaImage> parts;
  for (const auto& r : ref.regions) parts.push_back(crop_region(cand, r.x, r.y, r.width, r.height));
  EXPECT_EQ(*compare_region_images(ref, parts, never_cancelled), plain);
  auto& s = std::get<Bits8>(cand.pixels);
  const auto set_alpha = [&](uint32_t x, uint32_t y, uint8_t a) { s[(size_t{y} * 2000 + x) * 4 + 3] = a; };
  set_alpha(1999, 2000, 0);  // the last row lies below every whole 512 × 512 tile
  EXPECT_EQ(*compare_images(ref, cand, never_cancelled), plain);
  const MetricRegion& t = ref.regions[0];
  set_alpha(t.x + 100, t.y + 100, 0);
  EXPECT_NE(*compare_images(ref, cand, never_cancelled), plain);
}

// Colour under alpha 0 is invisible once composited; an exact comparison still sees it.
TEST(CompareImages, HiddenColourUnderZeroAlpha) {
  for (uint32_t side : {8u, 6u}) {
    const auto src = flat8(side, side, {200, 10, 10, 0});
    const auto cand = flat8(side, side, {10, 200, 10, 0});
    EXPECT_EQ(*compare_images(prepare_reference(src), cand, never_cancelled), side >= 8 ? 100.0 : 0.0)
        << side;
  }
}

TEST(LinearPlanes, TablesAndCompositing) {
  const auto img = flat8(1, 1, {255, 0, 128, 0});
  const LinearRgb plain = linear_planes(img, false, 0.0f);
  EXPECT_FLOAT_EQ(plain.c[0].data[0], 1.0f);
  EXPECT_FLOAT_EQ(plain.c[1].data[0], 0.0f);
  EXPECT_NEAR(plain.c[2].data[0], 0.2158605f, 1e-6);
  for (const auto& plane : linear_planes(img, true, 1.0f).c) EXPECT_FLOAT_EQ(plane.data[0], 1.0f);
  for (const auto& plane : linear_planes(img, true, 0.0f).c) EXPECT_FLOAT_EQ(plane.data[0], 0.0f);
}

// Every 8-bit value in every channel reads the table's entry, in the vector form (eight pixels at
// a time, the rest one by one) and the portable one.
TEST(LinearPlanes, EveryByteReadsItsTableEntry) {
  constexpr uint32_t w = 263;  // not a multiple of eight
  Bits8 px(size_t{w} * 4);
  for (uint32_t i = 0; i < w; ++i) {
    px[i * 4 + 0] = uint8_t(i);
    px[i * 4 + 1] = uint8_t(255 - i);
    px[i * 4 + 2] = uint8_t(i * 7 + 3);
    px[i * 4 + 3] = uint8_t(i * 13);  // alpha is not read
  }
  const RgbaImage img{std::move(px), w, 1, false};
  const auto& bytes = *img.bits8();
  for (bool portable : {false, true}) {
    set_metric_portable_math(portable);
    const LinearRgb planes = linear_planes(img, false, 0.0f);
    for (uint32_t i = 0; i < w; ++i)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(planes.c[c].data[i], srgb_table8()[bytes[i * 4 + c]]) << i << " " << c << " " << portable;
  }
  set_metric_portable_math(false);
}

TEST(SampleGifFrames, SixAtMost) {
  struct Case {
    size_t frames;
    std::vector<uint64_t> times;  // delay 10 ms each: index × 10
  };
  const std::vector<Case> cases = {
      {6, {0, 10, 20, 30, 40, 50}},
      {7, {0, 10, 20, 30, 40, 60}},
      {100, {0, 190, 390, 590, 790, 990}},
      {0, {}},
  };
  for (const auto& c : cases) {
    Animation a;
    a.width = 2;
    a.height = 2;
    for (size_t i = 0; i < c.frames; ++i) a.frames.push_back({std::vector<uint8_t>(16, 7), 10});
    const auto ref = sample_gif_frames(a);
    EXPECT_EQ(ref.frame_times, c.times) << c.frames;
    EXPECT_EQ(ref.references.size(), c.times.size());
  }
}

}  // namespace
}  // namespace qm
