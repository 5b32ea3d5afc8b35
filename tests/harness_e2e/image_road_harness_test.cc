// The real image engine in the harness: a picture whose road is not built yet is skipped as
// "unsupported" with the engine's message, and nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imagesource/fixtures.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

// x265 (behind libheif's HEVC encoder) keeps a few process-wide buffers it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace qm {
namespace {

using json = nlohmann::json;

TEST(HarnessImageEngine, UnbuiltRoadSkipsUnsupported) {
  test::TempDir dir;
  const auto photo = dir / "in/photo.heic";
  const std::string heic = test::make_heic_with_alpha(8, 8);  // HEIC stays HEIC: not built yet
  if (heic.empty()) GTEST_SKIP() << "no HEVC encoder";
  test::write_file(photo, heic);
  const json listed = test::run_paths(dir.path(), {photo.string()});
  ASSERT_TRUE(listed.is_object());
  const json& results = listed["results"];
  ASSERT_EQ(results.size(), 1u) << listed.dump();
  EXPECT_EQ(results[0]["state"], "skipped") << results[0].dump();
  EXPECT_EQ(results[0]["reason"], "unsupported");
  EXPECT_EQ(results[0]["message"], "this image road is not built yet");
  EXPECT_EQ(test::read_file(photo), heic);
}

}  // namespace
}  // namespace qm
