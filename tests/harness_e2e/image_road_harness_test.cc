// The real image engine in the harness: a picture whose road is not built yet is skipped as
// "unsupported" with the engine's message, and nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

TEST(HarnessImageEngine, UnbuiltRoadSkipsUnsupported) {
  test::TempDir dir;
  const auto photo = dir / "in/photo.bmp";
  // A 2 × 2 24-bit BMP: file header, info header, two rows of 8 bytes (padded).
  std::string bmp("BM", 2);
  auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bmp += char((v >> (8 * i)) & 0xFF); };
  auto le16 = [&](uint16_t v) { bmp += char(v & 0xFF), bmp += char(v >> 8); };
  le32(70), le32(0), le32(54);
  le32(40), le32(2), le32(2), le16(1), le16(24), le32(0), le32(16), le32(2835), le32(2835), le32(0), le32(0);
  bmp += std::string(16, '\x7f');
  test::write_file(photo, bmp);
  const json listed = test::run_paths(dir.path(), {photo.string()});
  ASSERT_TRUE(listed.is_object());
  const json& results = listed["results"];
  ASSERT_EQ(results.size(), 1u) << listed.dump();
  EXPECT_EQ(results[0]["state"], "skipped") << results[0].dump();
  EXPECT_EQ(results[0]["reason"], "unsupported");
  EXPECT_EQ(results[0]["message"], "this image road is not built yet");
  EXPECT_EQ(test::read_file(photo), bmp);
}

}  // namespace
}  // namespace qm
