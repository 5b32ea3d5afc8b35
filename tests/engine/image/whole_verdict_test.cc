#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_driver.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/whole_score.h"
#include "quality/metric.h"
#include "support/plain_jpeg.h"
#include "support/png_images.h"

namespace qm {
namespace {

// SSIMULACRA2 over every pixel at once, as the reference tool computes it.
double whole_picture_score(const RgbaImage& a, const RgbaImage& b) {
  return ssimulacra2(linear_planes(a, false, 0.0f), linear_planes(b, false, 0.0f));
}

// Over 4 MP with its detail in a band at the bottom, so the metric's seven tiles all sit in the
// grain while most of the picture is a smooth sky that blocks first.
RgbaImage sky_over_grain(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px = test::grainy_photo(w, h);
  for (uint32_t y = 0; y < h * 5 / 9; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      const double fx = double(x) / w, fy = double(y) / h;
      p[0] = uint8_t(90 + 60 * fy + 10 * fx);
      p[1] = uint8_t(140 + 40 * fy);
      p[2] = uint8_t(230 - 30 * fy - 8 * fx);
    }
  return test::rgba8_image(w, h, std::move(px));
}

TEST(WholeScorer, ScoresTheWholePicture) {
  const RgbaImage source = sky_over_grain(2560, 1792);
  const RgbaImage encoded = *decode_jpeg(*encode_jpeg(source, JpegChroma::half, {}, 60.0f));
  WholeScorer scorer(source);
  const double truth = whole_picture_score(source, encoded);
  const auto whole = scorer.score(encoded, never_cancelled);
  ASSERT_TRUE(whole);
  EXPECT_NEAR(*whole, truth, 0.05);
  EXPECT_NEAR(*scorer.score(encoded, never_cancelled), *whole, 1e-9);  // kept planes
  EXPECT_EQ(*scorer.score(source, never_cancelled), 100.0);
  EXPECT_EQ(*scorer.score(crop_region(source, 0, 0, 100, 100), never_cancelled), 0.0);
  EXPECT_FALSE(scorer.score(encoded, [] { return true; }));
  // Up to 4 MP the metric's own whole-picture score.
  const RgbaImage small = crop_region(source, 0, 0, 1600, 1200);
  WholeScorer small_scorer(small);
  const RgbaImage small_encoded = crop_region(encoded, 0, 0, 1600, 1200);
  EXPECT_EQ(*small_scorer.score(small_encoded, never_cancelled),
            *compare_images(prepare_reference(small), small_encoded, never_cancelled));
}

// Over 4 MP the job's score is the whole picture's (not its tiles'), and the output passes on it.
TEST(WholeVerdict, LargeJpegReportsTheWholePictureScore) {
  const RgbaImage source = sky_over_grain(2560, 1792);
  const std::string camera = test::plain_jpeg(source, {.quality = 92});
  const RgbaImage decoded = *decode_jpeg(camera);
  const MetricReference tiles = prepare_reference(decoded);
  ASSERT_EQ(tiles.regions.size(), 7u);
  ImageEncodeOptions o;
  o.goal = QualityGoal::target_score(80.0);
  const auto r = compress_jpeg(o, camera);
  ASSERT_TRUE(r.ok());
  const RgbaImage output = *decode_jpeg(r->bytes);
  const double whole = whole_picture_score(decoded, output);
  const double tiled = *compare_images(tiles, output, never_cancelled);
  RecordProperty("tiles", std::to_string(tiled));
  EXPECT_NEAR(r->score, whole, 0.2) << "tiles " << tiled;
  EXPECT_TRUE(o.goal.passes(whole)) << whole;
}

// A large picture's search foretells the whole picture's best-profile bytes from its sample and
// stops short of that encode only when the bytes would be well over the ceiling: a ceiling far
// over what the search finds without one (over the whole picture's quick probe too, so nothing is
// foretold) or just over it keeps that candidate, one far under it ends with none. The smaller
// rewrite is asked for once, only when the bytes are foretold near the ceiling (just over, far
// under): no smaller than the ceiling, it changes nothing; at the candidate's bytes, it leaves no
// candidate (none at or over it is handed back).
TEST(WholeVerdict, LargeJpegSearchUnderACeiling) {
  const RgbaImage source = *decode_jpeg(test::plain_jpeg(sky_over_grain(2560, 1792), {.quality = 92}));
  ImageEncodeOptions free_options;
  free_options.goal = QualityGoal::target_score(80.0);
  const auto free = search_jpeg(free_options, source, {});
  ASSERT_TRUE(free.ok());
  ASSERT_EQ(free->size(), 1u);
  const Candidate& found = (*free)[0];
  EXPECT_TRUE(free_options.goal.passes(found.score)) << found.score;
  EXPECT_NEAR(found.score, whole_picture_score(source, *decode_jpeg(found.bytes)), 0.05);
  const size_t bytes = found.bytes.size();
  struct Case {
    const char* name;
    size_t ceiling;
    std::optional<size_t> smaller;  // the smaller rewrite's bytes; none: the ceiling's
    int asked;
    bool kept;
  };
  for (const Case& c : {Case{"far over", bytes * 4, std::nullopt, 0, true},
                        Case{"just over", bytes + 1, std::nullopt, 1, true},
                        Case{"just over, a smaller rewrite at the candidate's bytes", bytes + 1, bytes, 1, false},
                        Case{"far under", bytes / 3, std::nullopt, 1, false}}) {
    SCOPED_TRACE(c.name);
    ImageEncodeOptions o;
    o.goal = free_options.goal;
    int asked = 0;
    const SmallerCeiling smaller = [&]() -> StopOr<size_t> {
      ++asked;
      return c.smaller.value_or(c.ceiling);
    };
    const auto under = search_jpeg(o, source, {}, c.ceiling, std::nullopt, smaller);
    ASSERT_TRUE(under.ok());
    EXPECT_EQ(asked, c.asked);
    if (c.kept) {
      ASSERT_EQ(under->size(), 1u);
      EXPECT_EQ((*under)[0].bytes, found.bytes);
    } else {
      EXPECT_TRUE(under->empty());
    }
  }
}

}  // namespace
}  // namespace qm
