#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "support/png_images.h"

namespace qm {
namespace {

// A grainy photo just over the size the metric scores whole: seven 512 × 512 tiles.
const RgbaImage& large_photo() {
  static const RgbaImage image = test::rgba8_image(2080, 2064, test::grainy_photo(2080, 2064, 3));
  return image;
}

// Each tile sits in the sample at a multiple of 16 with its size, and every pixel of its cell is
// the picture's pixel at the same offset from the tile, the nearest edge pixel outside the picture:
// for the metric's own tiles and for tiles on the picture's corners and edges.
TEST(JpegSample, TilesWithTheirNeighboursSideBySide) {
  const RgbaImage& image = large_photo();
  const MetricReference prepared = prepare_reference(image);
  ASSERT_EQ(prepared.regions.size(), 7u);
  MetricReference edges;  // the cells read only the regions
  edges.regions = {{0, 0, 512, 512}, {1536, 1536, 512, 512}, {1568, 0, 512, 512}, {0, 1552, 512, 512}};
  edges.canvas_width = image.width;
  edges.canvas_height = image.height;
  const MetricReference* const references[] = {&prepared, &edges};
  for (const MetricReference* reference : references) {
    const auto sample = jpeg_sample(image, *reference);
    ASSERT_TRUE(sample.has_value());
    const RgbaImage& cells = sample->image;
    EXPECT_EQ(sample->reference.canvas_width, cells.width);
    EXPECT_EQ(sample->reference.canvas_height, cells.height);
    EXPECT_EQ(sample->reference.region_images.size(), reference->region_images.size());
    ASSERT_EQ(sample->reference.regions.size(), reference->regions.size());
    const Bits8& out = *cells.bits8();
    const Bits8& in = *image.bits8();
    uint32_t cell_left = 0;
    for (size_t i = 0; i < reference->regions.size(); ++i) {
      SCOPED_TRACE(i);
      const MetricRegion& whole = reference->regions[i];
      const MetricRegion& there = sample->reference.regions[i];
      EXPECT_EQ(there.width, whole.width);
      EXPECT_EQ(there.height, whole.height);
      EXPECT_EQ(there.x % 16, 0u);
      EXPECT_EQ(there.y % 16, 0u);
      ASSERT_GE(there.x, cell_left + kSampleMargin);
      ASSERT_GE(there.y, kSampleMargin);
      EXPECT_EQ(crop_region(cells, there.x, there.y, there.width, there.height).pixels,
                crop_region(image, whole.x, whole.y, whole.width, whole.height).pixels);
      // The cell: from the last cell's end to the tile's right margin, every row.
      const uint32_t cell_right = std::min(cells.width, there.x + there.width + kSampleMargin);
      size_t wrong = 0;
      for (uint32_t y = 0; y < cells.height; ++y)
        for (uint32_t x = cell_left; x < cell_right; ++x) {
          const int64_t px = std::clamp<int64_t>(int64_t{whole.x} + x - there.x, 0, image.width - 1);
          const int64_t py = std::clamp<int64_t>(int64_t{whole.y} + y - there.y, 0, image.height - 1);
          wrong += !std::equal(&out[(size_t{y} * cells.width + x) * 4], &out[(size_t{y} * cells.width + x) * 4 + 4],
                               &in[(size_t(py) * image.width + size_t(px)) * 4]);
        }
      EXPECT_EQ(wrong, 0u);
      cell_left = cell_right;
    }
    EXPECT_EQ(cell_left, cells.width);
  }
  // Taking the reference's planes makes the same sample as copying them.
  {
    MetricReference taken = prepare_reference(image);
    const auto copied = jpeg_sample(image, taken);
    const auto moved = jpeg_sample(image, std::move(taken));
    ASSERT_TRUE(copied && moved);
    EXPECT_EQ(moved->image.pixels, copied->image.pixels);
    EXPECT_EQ(moved->reference.regions, copied->reference.regions);
    EXPECT_EQ(moved->reference.plain.size(), copied->reference.plain.size());
    const RgbaImage probe = *decode_jpeg(*encode_jpeg(moved->image, JpegChroma::half, {}, 70.0f, JpegProfile::probe));
    EXPECT_EQ(*compare_images(moved->reference, probe, never_cancelled),
              *compare_images(copied->reference, probe, never_cancelled));
  }
  // A picture the metric scores whole is its own sample, and its reference is left as it was.
  const RgbaImage small = test::rgba8_image(640, 480, test::natural_photo(640, 480));
  EXPECT_FALSE(jpeg_sample(small, prepare_reference(small)).has_value());
  MetricReference kept = prepare_reference(small);
  EXPECT_FALSE(jpeg_sample(small, std::move(kept)).has_value());
  EXPECT_EQ(kept.regions.size(), 1u);
  EXPECT_TRUE(kept.plain.at(0).has_value());
}

// Bands of whole rows, one every kBandStep rows, stacked in order; the last cut by the bottom.
// A picture of at most two steps' rows has none.
TEST(JpegBands, RowsEveryStep) {
  struct Case {
    uint32_t width, height;
    std::vector<uint32_t> tops;  // the first picture row of each band
    uint32_t rows;
  };
  const Case cases[] = {{48, 2 * kBandStep, {}, 0},
                        {48, 2 * kBandStep + 1, {0, kBandStep, 2 * kBandStep}, 2 * kBandRows + 1},
                        {40, 3 * kBandStep, {0, kBandStep, 2 * kBandStep}, 3 * kBandRows},
                        {33, 3 * kBandStep + 100, {0, kBandStep, 2 * kBandStep, 3 * kBandStep}, 4 * kBandRows}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    const RgbaImage image = test::rgba8_image(c.width, c.height, test::grainy_photo(c.width, c.height, 2));
    const auto bands = jpeg_bands(image);
    if (c.tops.empty()) {
      EXPECT_FALSE(bands.has_value());
      EXPECT_EQ(jpeg_bands_bytes(c.width, c.height), 0u);
      continue;
    }
    ASSERT_TRUE(bands.has_value());
    EXPECT_EQ(std::get<Bits8>(bands->pixels).size(), jpeg_bands_bytes(c.width, c.height));
    EXPECT_EQ(bands->width, c.width);
    ASSERT_EQ(bands->height, c.rows);
    uint32_t row = 0;
    for (const uint32_t top : c.tops)
      for (uint32_t y = top; y < std::min(top + kBandRows, c.height); ++y, ++row)
        EXPECT_EQ(crop_region(*bands, 0, row, c.width, 1).pixels, crop_region(image, 0, y, c.width, 1).pixels) << y;
    EXPECT_EQ(row, c.rows);
  }
  EXPECT_FALSE(jpeg_bands(RgbaImage{Bits16(size_t{8} * 2000 * 4), 8, 2000, false}).has_value());
}

// What the search reads from a probe of the sample, its score, is the score of the same encode of
// the whole picture, in the probes' profile and the output's, in either chroma.
TEST(JpegSample, ProbesScoreAsTheWholePicture) {
  const RgbaImage& image = large_photo();
  const MetricReference reference = prepare_reference(image);
  const auto sample = jpeg_sample(image, reference);
  ASSERT_TRUE(sample.has_value());
  auto score = [](const MetricReference& ref, const std::string& bytes) {
    auto parts = decode_jpeg_regions(bytes, ref.regions, ref.canvas_width, ref.canvas_height);
    return *compare_region_images(ref, *parts, never_cancelled);
  };
  for (const JpegProfile profile : {JpegProfile::probe, JpegProfile::best})
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::to_string(int(profile)) + (full ? " 4:4:4" : " 4:2:0"));
      const double whole = score(reference, *encode_jpeg(image, chroma_of(full), {}, 80.0f, profile));
      const double probed = score(sample->reference, *encode_jpeg(sample->image, chroma_of(full), {}, 80.0f, profile));
      EXPECT_NEAR(probed, whole, 0.05);
    }
}

}  // namespace
}  // namespace qm
