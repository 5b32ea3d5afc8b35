// Scores of the published SSIMULACRA 2.1 on fixed pairs (tests/fixtures/ssimulacra2/scores.tsv):
// every row within 0.05 with the vector code and with the portable code (our float arithmetic
// follows the published tool's, so they agree to the printed digits). Identical pairs score
// exactly 100.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "imagesource/raster/png_decode.h"
#include "quality/metric.h"
#include "quality/recursive_gaussian.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr double kTolerance = 0.05;

// Both forms of the metric: the vector code and the portable code.
TEST(Ssimulacra2Golden, EveryPairWithinTolerance) {
  const fs::path dir = fs::path(QM_SOURCE_DIR) / "tests/fixtures/ssimulacra2";
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "vector");
    set_metric_portable_math(portable);
    std::ifstream table(dir / "scores.tsv");
    ASSERT_TRUE(table) << dir;
    std::string line;
    std::getline(table, line);  // header
    int rows = 0;
    std::map<std::string, MetricReference> references;  // each source prepared once
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string source, distorted;
      double expected = 0;
      fields >> source >> distorted >> expected;
      SCOPED_TRACE(source + " / " + distorted);
      if (!references.count(source)) {
        auto a = decode_png(read_all(dir / source));
        ASSERT_TRUE(a.ok());
        references.emplace(source, prepare_reference(*a));
      }
      auto b = decode_png(read_all(dir / distorted));
      ASSERT_TRUE(b.ok());
      const auto score = compare_images(references.at(source), *b, never_cancelled);
      ASSERT_TRUE(score);
      if (source == distorted)
        EXPECT_EQ(*score, 100.0);
      else
        EXPECT_NEAR(*score, expected, kTolerance);
      ++rows;
    }
    EXPECT_GT(rows, 0);
  }
  set_metric_portable_math(false);
}

}  // namespace
}  // namespace qm
