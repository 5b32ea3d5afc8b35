// Video jobs end to end: the harness with its real engines and the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/media_fixture.h"
#include "support/harness_run.h"

namespace qm {
namespace {

using json = nlohmann::json;


TEST(VideoHarness, VideoJobsRunThroughTheRealEngine) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  test::MediaDir m;
  const auto big = m.make("in/big.mp4", "-f lavfi -i testsrc2=s=160x120:d=2:r=24 -c:v libx264 "
                                        "-qp 0 -pix_fmt yuv420p");
  const auto big_size = fs::file_size(big);
  const json listed = test::run_paths(m.dir.path(), {big.string()});
  ASSERT_TRUE(listed.is_object());
  const json& results = listed["results"];
  ASSERT_EQ(results.size(), 1u) << listed.dump();
  EXPECT_EQ(results[0]["state"], "done") << results[0].dump();
  EXPECT_EQ(results[0]["kept"], "output") << results[0].dump();
  EXPECT_LT(fs::file_size(big), big_size);  // replaced in place
  EXPECT_TRUE(fs::is_empty(m / "data" / "cache" / "scratch"));
}

}  // namespace
}  // namespace qm
