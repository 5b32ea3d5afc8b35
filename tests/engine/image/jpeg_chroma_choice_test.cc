// Which of a photo's two passing chroma choices is settled and landed beside the smaller: the
// other's quick probe within a tenth of its bytes, as probed or weighed at one score.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/image/jpeg/jpeg_chroma_choice.h"

namespace qm {
namespace {

JpegProbed probed(size_t bytes, double score, JpegChroma chroma) {
  return JpegProbed{Candidate{std::string(bytes, '\0'), score, 85}, chroma};
}

TEST(JpegCloseSecond, WeighsTheProbesAtOneScore) {
  // The smaller probe passed barely; 4:2:0's probes grow by 7 % a score point.
  const JpegProbed small = probed(100'000, 85.0, JpegChroma::half);
  const JpegProbed small_full = probed(100'000, 85.0, JpegChroma::full);
  constexpr double growth = 0.07;
  struct Case {
    const char* name;
    const JpegProbed& small;
    JpegProbed large;
    std::optional<double> growth;
    bool close;
  };
  const Case cases[] = {
      {"within the slack as probed", small, probed(109'000, 85.0, JpegChroma::full), growth, true},
      {"within the slack, scoring lower", small, probed(109'000, 84.6, JpegChroma::full), growth, true},
      // 115,000 B half a point higher: about 107,000 B at 4:4:4's pace, 111,000 B at 4:2:0's.
      {"4:4:4 passing higher, close at one score", small, probed(115'000, 85.5, JpegChroma::full), growth, true},
      {"4:2:0 passing higher at its own pace", small_full, probed(115'000, 85.5, JpegChroma::half), growth, false},
      {"over the slack, scoring lower", small, probed(115'000, 84.8, JpegChroma::full), growth, false},
      {"no growth to weigh by", small, probed(115'000, 86.0, JpegChroma::full), std::nullopt, false},
      {"far over even at one score", small, probed(140'000, 86.0, JpegChroma::full), growth, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_close_second(c.small, c.large, c.growth), c.close);
  }
}

}  // namespace
}  // namespace qm
