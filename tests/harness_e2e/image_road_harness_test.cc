// The real image engine in the harness: a picture whose road is not built yet is skipped as
// "unsupported" with the engine's message, and nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imagesource/fixtures.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

TEST(HarnessImageEngine, UnbuiltRoadSkipsUnsupported) {
  test::TempDir dir;
  const auto photo = dir / "in/photo.webp";
  const std::string webp = test::make_webp(8, 8, true, false);  // WebP stays WebP: not built yet
  test::write_file(photo, webp);
  const json listed = test::run_paths(dir.path(), {photo.string()});
  ASSERT_TRUE(listed.is_object());
  const json& results = listed["results"];
  ASSERT_EQ(results.size(), 1u) << listed.dump();
  EXPECT_EQ(results[0]["state"], "skipped") << results[0].dump();
  EXPECT_EQ(results[0]["reason"], "unsupported");
  EXPECT_EQ(results[0]["message"], "this image road is not built yet");
  EXPECT_EQ(test::read_file(photo), webp);
}

}  // namespace
}  // namespace qm
