// The standard tables' candidate: a quality whose written encode does not fit the budget (4:4:4
// of fine colour shrinks less than estimated) gives its try to the next lower quality that fits.
#include <gtest/gtest.h>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_standard_tables.h"
#include "quality/metric.h"
#include "support/png_images.h"

namespace qm {
namespace {

TEST(JpegStandardCandidate, AnEncodeOverTheBudgetTriesTheQualityUnder) {
  const RgbaImage image = test::rgba8_image(256, 192, test::natural_photo(256, 192));
  const KeptMetadata kept;
  const auto encoded = [&](uint32_t q, JpegProfile profile) {
    return *encode_jpeg(image, JpegChroma::full, kept, float(q), profile);
  };
  // The highest quality the estimate takes for a budget one byte under its written encode:
  // written larger than the estimate, the next quality's estimate over the budget.
  uint32_t over = 0;
  for (uint32_t q = 99; q > kJpegLow + 1 && over == 0; --q) {
    const double written = double(encoded(q, JpegProfile::standard).size());
    const double estimate = kStandardShrink * double(encoded(q, JpegProfile::sequential).size());
    const double next = kStandardShrink * double(encoded(q + 1, JpegProfile::sequential).size());
    if (estimate <= written - 1 && next > written - 1) over = q;
  }
  ASSERT_NE(over, 0u);
  const size_t budget = encoded(over, JpegProfile::standard).size() - 1;
  // A goal the quality under it meets (its written encode decodes to its sequential probe's pixels).
  const MetricReference reference = prepare_reference(image);
  const std::string under = encoded(over - 1, JpegProfile::sequential);
  const double score = *compare_images(reference, *decode_jpeg(under), never_cancelled);

  ImageEncodeOptions options;
  options.goal = QualityGoal::target_score(score);
  const JpegSearchClosure closure{image, kept, options, reference};
  JpegStandardTables tables{.chroma = JpegChroma::full, .sequential = {}, .written = {}, .scores = {}, .foretell = {}};
  auto found = jpeg_standard_candidate(closure, options, tables, budget);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value()) << "quality " << over;
  const Candidate& c = **found;
  EXPECT_EQ(c.quality, over - 1);
  EXPECT_LE(c.bytes.size(), budget);
  EXPECT_EQ(c.bytes, encoded(over - 1, JpegProfile::standard));
  EXPECT_TRUE(options.goal.passes(c.score));
  EXPECT_DOUBLE_EQ(c.score, score);
}

}  // namespace
}  // namespace qm
