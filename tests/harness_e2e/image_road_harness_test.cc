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
  const auto photo = dir / "in/photo.gif";
  // A 1 × 1 GIF: header, screen descriptor, two-colour table, image descriptor, LZW data.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                        ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                        35);
  test::write_file(photo, gif);
  const json listed = test::run_paths(dir.path(), {photo.string()});
  ASSERT_TRUE(listed.is_object());
  const json& results = listed["results"];
  ASSERT_EQ(results.size(), 1u) << listed.dump();
  EXPECT_EQ(results[0]["state"], "skipped") << results[0].dump();
  EXPECT_EQ(results[0]["reason"], "unsupported");
  EXPECT_EQ(results[0]["message"], "this image road is not built yet");
  EXPECT_EQ(test::read_file(photo), gif);
}

}  // namespace
}  // namespace qm
