// Audio jobs end to end: the harness with its real engines and the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(AudioHarness, AudioJobsRunThroughTheRealEngine) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  test::MediaDir m;
  // Two bit rates for two outcomes: the 320k file has room to shrink, while the 192k one is too
  // close to the target to be worth encoding.
  const auto big = m.make("in/big.mp3", "-f lavfi -i sine=duration=3 -ac 2 -c:a libmp3lame -b:a 320k");
  const auto lean = m.make("in/lean.mp3", "-f lavfi -i sine=duration=3 -ac 2 -c:a libmp3lame -b:a 192k");
  // Taken before the run, because the harness writes its output over this same path.
  const auto big_size = fs::file_size(big);
  std::string script;
  for (const json& r : std::vector<json>{
           {{"op", "itemsAdd"}, {"args", {{"paths", {big.string(), lean.string()}}}}},
           {{"op", "start"}, {"args", json::object()}},
           {{"op", "@waitIdle"}},
           {{"op", "itemsList"}}})
    script += r.dump() + "\n";
  test::write_file(m / "script.txt", script);
  // env -u drops QUILLMARK_ENGINES_DIR from the harness's environment, so a value set in the
  // caller's shell cannot change which engines this test runs.
  const std::string cmd = "env -u QUILLMARK_ENGINES_DIR " + test::sh_quote(harness_bin()) +
                          " --data " + test::sh_quote((m / "data").string()) + " < " +
                          test::sh_quote((m / "script.txt").string()) + " > " +
                          test::sh_quote((m / "out.txt").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> replies;
  std::istringstream out(test::read_file(m / "out.txt"));
  for (std::string line; std::getline(out, line);) {
    json j = json::parse(line);
    if (!j.contains("event")) replies.push_back(std::move(j));
  }
  // Four requests must give four replies once events are left out. This makes index 3, used below,
  // the answer to itemsList.
  ASSERT_EQ(replies.size(), 4u);
  std::map<std::string, json> by_name;
  // Items are keyed by name and results by id, so a lookup goes from file name to item id to
  // result.
  for (const json& item : replies[3]["ok"]["items"]) by_name[item["name"]] = item;
  std::map<std::string, json> results;
  for (const json& r : replies[3]["ok"]["results"]) results[r["id"]] = r;
  ASSERT_EQ(results.size(), 2u) << replies[3].dump();
  const json& done = results[by_name["big.mp3"]["id"]];
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  EXPECT_LT(fs::file_size(big), big_size);  // replaced in place
  const json& minimal = results[by_name["lean.mp3"]["id"]];
  EXPECT_EQ(minimal["kept"], "original") << minimal.dump();
  EXPECT_EQ(minimal["reason"], "alreadyMinimal");
  // 20 % below 192 is 153.6, and 190 is above that, so the original stays. Against a 320 kb/s
  // source the bar would be 256, which 190 meets.
  EXPECT_EQ(minimal["message"], "190 kb/s is not 20 % below the source's 192 kb/s");
}

}  // namespace
}  // namespace qm
