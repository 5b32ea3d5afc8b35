// The quality a huge picture's bands steer its JPEG search to: the lowest passing quality found,
// from below, from above and with a goal out of reach; and the quality a whole-picture miss is
// foretold to pass at from the sample's probes, where its whole-picture encodes start, and the
// rules that spare the sample's best-profile encodes and scores.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/image/jpeg/jpeg_chroma_choice.h"
#include "engine/image/jpeg/jpeg_large_picture.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/jpeg/jpeg_sample_settle.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/jpeg/jpeg_settle.h"
#include "engine/image/jpeg/jpeg_standard_tables.h"
#include "quality/banded_score.h"
#include "support/png_images.h"

namespace qm {
namespace {

double score_of(const RgbaImage& bands, const std::string& bytes) {
  return *banded_ssimulacra2(bands, *decode_jpeg(bytes), false, 0.0f, never_cancelled);
}

TEST(JpegBandSteer, FindsAPassingQualityOrNone) {
  const RgbaImage picture = test::rgba8_image(640, 1600, test::grainy_photo(640, 1600));
  const auto bands = jpeg_bands(picture);
  ASSERT_TRUE(bands);
  const MetricReference reference = prepare_reference(*bands);
  const KeptMetadata kept;
  // Goals the bands' own encodes meet at qualities 75 and 50.
  const auto encoded = [&](uint32_t q) {
    return *encode_jpeg(*bands, JpegChroma::half, {}, float(q), JpegProfile::best);
  };
  const double at75 = score_of(*bands, encoded(75)), at50 = score_of(*bands, encoded(50));
  struct Case {
    const char* name;
    double goal;
    uint32_t start;
    bool found;
  };
  for (const Case& c : {Case{"up from the floor", at75, 40, true}, Case{"down from the top", at50, 95, true},
                        Case{"out of reach", 99.9, 60, false}}) {
    SCOPED_TRACE(c.name);
    ImageEncodeOptions options;
    options.goal = QualityGoal::target_score(c.goal);
    const JpegSearchClosure across{*bands, kept, options, reference};
    auto steered = steer_jpeg_by_bands(across, options, c.start, JpegChroma::half, JpegProfile::best);
    ASSERT_TRUE(steered.ok());
    EXPECT_GE(options.probes, 1u);
    EXPECT_LE(options.probes, 5u);
    ASSERT_EQ(steered->has_value(), c.found);
    if (!c.found) continue;
    const JpegBandSteer& s = **steered;
    const std::string bytes = encoded(s.quality);
    EXPECT_EQ(bytes.size(), s.bytes);
    EXPECT_TRUE(options.goal.passes(score_of(*bands, bytes))) << s.quality;
    if (c.start > 40) EXPECT_LT(s.quality, c.start);
    else EXPECT_GT(s.quality, c.start);
  }
  ImageEncodeOptions stopped;
  stopped.goal = QualityGoal::target_score(80.0);
  stopped.cancel = [] { return true; };
  const JpegSearchClosure across{*bands, kept, stopped, reference};
  auto none = steer_jpeg_by_bands(across, stopped, 60, JpegChroma::half, JpegProfile::best);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_cancelled());
}

// The sample's probe scores moved through the whole picture's miss: straight between probes,
// the end slopes (at least kForecastSlopeMin) past them, none past quality 100.
TEST(JpegPassingForecast, FollowsTheSampleLine) {
  const std::map<uint32_t, double> line{{80, 84.0}, {84, 86.0}, {90, 90.0}};
  struct Case {
    const char* name;
    std::map<uint32_t, double> sample;
    uint32_t quality;
    double score, pass;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      // At 84 the whole scores 85 where the sample scored 86: it needs 1.5 more, which the
      // sample's line (two thirds of a point a quality from 84 to 90) gains by 87.
      {"between probes", line, 84, 85.0, 86.5, 87},
      {"just over the miss", line, 84, 85.0, 85.6, 85},
      {"on a probe", line, 80, 82.0, 84.0, 84},
      // From 90 up the top slope (two thirds a point a quality) carries on.
      {"over the top probe", line, 90, 88.0, 89.9, 93},
      // Under the lowest probe, the bottom slope (half a point a quality) leads up to it.
      {"under the bottom probe", line, 76, 80.0, 81.0, 78},
      {"out of reach", line, 90, 80.0, 90.0, std::nullopt},
      // A line that falls is taken at kForecastSlopeMin: four qualities a point.
      {"falling top", std::map<uint32_t, double>{{88, 90.0}, {92, 89.0}}, 92, 85.0, 86.0, 96},
      {"one probe", std::map<uint32_t, double>{{88, 90.0}}, 88, 85.0, 86.0, std::nullopt},
      {"no score", line, 84, NAN, 86.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_passing_forecast(c.sample, c.quality, c.score, c.pass), c.expected);
  }
}

// Another chroma's failing probe grown to the passing line as the 4:2:0 probes grow per score
// point between the winner and the probe under it (or a multiple of that pace).
TEST(JpegBytesAtScore, GrowsAsTheProbesGrowPerPoint) {
  // From 84 (86 points, 100 kB) to 88 (88 points, 121 kB): ×1.1 a point.
  const std::map<uint32_t, double> scores{{80, 82.0}, {84, 86.0}, {88, 88.0}};
  const std::map<uint32_t, size_t> bytes{{80, 80'000}, {84, 100'000}, {88, 121'000}};
  struct Case {
    const char* name;
    std::map<uint32_t, double> scores;
    std::map<uint32_t, size_t> bytes;
    uint32_t passing;
    double score;
    std::optional<double> expected;
    double pace = 1.0;
  };
  const Case cases[] = {
      {"two points short", scores, bytes, 88, 85.0, 50'000 * 1.21},
      {"passing already", scores, bytes, 88, 87.5, 50'000.0},
      {"the lowest probe passing", scores, bytes, 80, 85.0, std::nullopt},
      {"no bytes under it", scores, {{88, 121'000}}, 88, 85.0, std::nullopt},
      {"bytes falling with the score", scores, {{84, 130'000}, {88, 121'000}}, 88, 85.0, std::nullopt},
      {"score falling", {{84, 89.0}, {88, 88.0}}, bytes, 88, 85.0, std::nullopt},
      {"not probed", scores, bytes, 90, 85.0, std::nullopt},
      // Twice the pace: ×1.21 a point.
      {"two points short at twice the pace", scores, bytes, 88, 85.0, 50'000 * 1.21 * 1.21, 2.0},
      {"passing already at twice the pace", scores, bytes, 88, 87.5, 50'000.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = jpeg_bytes_at_score(c.scores, c.bytes, c.passing, 50'000.0, c.score, 87.0, c.pace);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_NEAR(*got, *c.expected, 1.0);
  }
}

// The quality a picture scored on tiles encodes whole first: the lowest sharing the sample's
// luma DC step (3 from 90 to 92, 2 from 93 to 95, 1 from 96), at most kWholeStartDrop under it,
// where the sample passed with kWholeStartSlack to spare; else the sample's quality.
TEST(JpegWholeStart, LowestQualityOfAFineDcStep) {
  constexpr double pass = 86.5, spare = pass + kWholeStartSlack;
  struct Case {
    uint32_t quality;
    double sample;
    uint32_t expected;
  };
  const Case cases[] = {
      {92, spare, 90}, {91, 90.0, 90}, {90, spare, 90},  // step 3
      {95, spare, 93}, {94, spare, 93}, {93, spare, 93},  // step 2
      {100, spare, 98}, {97, spare, 96}, {96, spare, 96},  // step 1, two qualities at most
      {89, 95.0, 89}, {86, spare, 86}, {80, spare, 80}, {40, spare, 40}, {1, spare, 1},  // step 4 and coarser
      // A sample that passed by less than the slack (or not at all) keeps its quality.
      {92, spare - 0.01, 92}, {91, pass, 91}, {95, pass - 1.0, 95}, {92, NAN, 92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quality << " at " << c.sample);
    const uint32_t got = jpeg_whole_start(c.quality, c.sample, pass);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(jpeg_luma_dc_step(int(got)), jpeg_luma_dc_step(int(c.quality)));
  }
}

// The sample's step back is left out where it shares the passing quality's luma DC step and
// the whole picture starts at or under it anyway (step 3 from 90 to 92, 4 from 86 to 89).
TEST(JpegStepBackMoot, OnlyWhereTheWholeStartsAtOrUnderIt) {
  constexpr double pass = 86.5, spare = pass + kWholeStartSlack;
  struct Case {
    const char* name;
    uint32_t passed;
    double score;
    uint32_t back;
    bool moot;
  };
  const Case cases[] = {
      {"the plateau's floor", 92, spare, 90, true},
      {"inside the plateau", 92, spare, 91, true},
      {"one over the floor", 91, spare, 90, true},
      {"another DC step", 90, spare, 89, false},
      {"little to spare", 92, spare - 0.01, 91, false},
      {"coarse DC steps", 89, 95.0, 87, false},
      {"not under the pass", 91, spare, 91, false},
      {"no score", 92, NAN, 90, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_step_back_moot(c.passed, c.score, c.back, pass), c.moot);
  }
}

// The sample's first best-profile encode: at the quick winner's quality unless its score passes
// by less than kTrellisLossFloor; then as many qualities up as points short of the goal + 0.25
// after a loss of kTrellisLoss (at least one, at most to 100).
TEST(JpegSampleBestStart, StepsOverAForetoldMiss) {
  constexpr double goal = 87.0, pass = 86.5;
  static_assert(kTrellisLoss == 1.4);
  struct Case {
    const char* name;
    uint32_t quality;
    double quick;
    uint32_t expected;
  };
  const Case cases[] = {
      {"passing with room", 80, pass + kTrellisLossFloor, 80},
      {"well over", 80, 90.0, 80},
      {"just short of the floor", 80, pass + kTrellisLossFloor - 0.01, 82},  // 1.76 short: two
      {"on the passing line", 80, pass, 83},  // 2.15 short: three
      {"missing", 80, 84.0, 85},              // 4.65 short: five
      {"near the top", 99, pass, 100},
      {"at the top", 100, pass, 100},
      {"no score", 80, NAN, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_sample_best_start(c.quality, c.quick, goal, pass), c.expected);
  }
}

// A settle step aims a quarter point over the goal, a whole-picture verdict of a picture scored
// on tiles a fifth of a point over the passing line.
TEST(JpegSettleAim, JustOverThePassingLineForAWholeVerdict) {
  EXPECT_DOUBLE_EQ(jpeg_settle_aim(87.0, false), 87.25);
  EXPECT_DOUBLE_EQ(jpeg_settle_aim(87.0, true), 86.7);
  EXPECT_DOUBLE_EQ(jpeg_settle_aim(70.0, true), 69.7);
}

// A sample's settle step from a luma DC step coarser than 3 stops at the lowest quality of step
// 3 (quality 90); from step 3 or finer, or short of 90, it goes where it aimed.
TEST(JpegFinerDcCap, StopsWhereTheDcStepReachesThree) {
  struct Case {
    uint32_t from, to, expected;
  };
  const Case cases[] = {
      {89, 93, 90}, {88, 90, 90}, {80, 95, 90}, {89, 90, 90},  // into step 3
      {86, 89, 89}, {73, 80, 80},                               // short of it
      {90, 94, 94}, {92, 97, 97},                               // from step 3 or finer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
    EXPECT_EQ(jpeg_finer_dc_cap(c.from, c.to), c.expected);
  }
}

// The quick probes' score at some bytes: straight in log bytes between the probes around
// them, the end pair's line past either end, none without two probes of known bytes.
TEST(JpegScoreAtBytes, FollowsTheProbesInLogBytes) {
  const std::map<uint32_t, double> scores{{80, 84.0}, {84, 86.0}, {88, 90.0}};
  const std::map<uint32_t, size_t> bytes{{80, 100'000}, {84, 200'000}, {88, 400'000}};
  struct Case {
    const char* name;
    std::map<uint32_t, double> scores;
    std::map<uint32_t, size_t> bytes;
    double at;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"on a probe", scores, bytes, 200'000.0, 86.0},
      {"halfway in log bytes", scores, bytes, 200'000.0 * std::sqrt(2.0), 88.0},
      {"under the smallest", scores, bytes, 50'000.0, 82.0},
      {"over the largest", scores, bytes, 800'000.0, 94.0},
      {"a probe without bytes", scores, {{80, 100'000}}, 150'000.0, std::nullopt},
      {"one probe", {{80, 84.0}}, bytes, 150'000.0, std::nullopt},
      {"no bytes asked", scores, bytes, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = jpeg_score_at_bytes(c.scores, c.bytes, c.at);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_NEAR(*got, *c.expected, 1e-9);
  }
}

}  // namespace
}  // namespace qm
