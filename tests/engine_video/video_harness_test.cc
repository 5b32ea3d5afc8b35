// Video jobs end to end: the harness with its real engines and the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "media_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;

// Falls back to the working directory when QM_BUILD_DIR is unset.
std::string harness_bin() {
  const char* build = std::getenv("QM_BUILD_DIR");
  return std::string(build ? build : ".") + "/quillmark-harness";
}

TEST(VideoHarness, VideoJobsRunThroughTheRealEngine) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  test::MediaDir m;
  // With x264, -qp 0 encodes losslessly, which makes the source large for its 48 small frames and
  // leaves the engine plenty to save.
  const auto big = m.make("in/big.mp4", "-f lavfi -i testsrc2=s=160x120:d=2:r=24 -c:v libx264 "
                                        "-qp 0 -pix_fmt yuv420p");
  // Read before the run, since the output lands on the same path.
  const auto big_size = fs::file_size(big);
  std::string script;
  for (const json& r : std::vector<json>{
           {{"op", "itemsAdd"}, {"args", {{"paths", {big.string()}}}}},
           {{"op", "start"}, {"args", json::object()}},
           {{"op", "@waitIdle"}},
           {{"op", "itemsList"}}})
    script += r.dump() + "\n";
  test::write_file(m / "script.txt", script);
  // The harness runs without QUILLMARK_ENGINES_DIR, whatever the calling shell has set, and talks
  // only through the redirected script and output files.
  const std::string cmd = "env -u QUILLMARK_ENGINES_DIR " + test::sh_quote(harness_bin()) +
                          " --data " + test::sh_quote((m / "data").string()) + " < " +
                          test::sh_quote((m / "script.txt").string()) + " > " +
                          test::sh_quote((m / "out.txt").string());
  // Fatal, since the replies parsed below mean nothing after a failed run.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> replies;
  std::istringstream out(test::read_file(m / "out.txt"));
  for (std::string line; std::getline(out, line);) {
    json j = json::parse(line);
    if (!j.contains("event")) replies.push_back(std::move(j));
  }
  // One reply for each request, in script order with events dropped, so replies[3] answers
  // itemsList.
  ASSERT_EQ(replies.size(), 4u);
  const json& results = replies[3]["ok"]["results"];
  ASSERT_EQ(results.size(), 1u) << replies[3].dump();
  EXPECT_EQ(results[0]["state"], "done") << results[0].dump();
  EXPECT_EQ(results[0]["kept"], "output") << results[0].dump();
  EXPECT_LT(fs::file_size(big), big_size);  // replaced in place
  // Checks two things: the scratch folder exists, as is_empty throws on a missing path, and the
  // finished job left nothing in it.
  EXPECT_TRUE(fs::is_empty(m / "data" / "cache" / "scratch"));
}

}  // namespace
}  // namespace qm
