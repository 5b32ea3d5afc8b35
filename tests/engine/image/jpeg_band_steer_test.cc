// The quality a huge picture's bands steer its JPEG search to: the lowest passing quality found,
// from below, from above and with a goal out of reach.
#include <gtest/gtest.h>

#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/jpeg/jpeg_search.h"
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

}  // namespace
}  // namespace qm
