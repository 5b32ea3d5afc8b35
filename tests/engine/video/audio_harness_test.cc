// Audio jobs end to end: the harness with its real engines and the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/media_fixture.h"
#include "support/harness_run.h"

namespace qm {
namespace {

using json = nlohmann::json;


// Two MP3s made from the same tone go through one run and end in opposite ways: the 320 kb/s file
// is re-encoded, the 192 kb/s one is left as it was.
TEST(AudioHarness, AudioJobsRunThroughTheRealEngine) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  test::MediaDir m;
  const auto big = m.make("in/big.mp3", "-f lavfi -i sine=duration=3 -ac 2 -c:a libmp3lame -b:a 320k");
  const auto lean = m.make("in/lean.mp3", "-f lavfi -i sine=duration=3 -ac 2 -c:a libmp3lame -b:a 192k");
  // The size has to be read before the run, because the job overwrites the file and the old size
  // is gone afterwards.
  const auto big_size = fs::file_size(big);
  const json listed = test::run_paths(m.dir.path(), {big.string(), lean.string()});
  ASSERT_TRUE(listed.is_object());
  std::map<std::string, json> by_name;
  // Results are looked up by id, not by file name, so this map leads from the name to the item and
  // its id.
  for (const json& item : listed["items"]) by_name[item["name"]] = item;
  std::map<std::string, json> results;
  for (const json& r : listed["results"]) results[r["id"]] = r;
  ASSERT_EQ(results.size(), 2u) << listed.dump();
  const json& done = results[by_name["big.mp3"]["id"]];
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  EXPECT_LT(fs::file_size(big), big_size);  // replaced in place
  const json& minimal = results[by_name["lean.mp3"]["id"]];
  EXPECT_EQ(minimal["kept"], "original") << minimal.dump();
  EXPECT_EQ(minimal["reason"], "alreadyMinimal");
  // A saving of 20 % on 192 kb/s needs 153.6 kb/s or less; the planned 190 is above that, so the
  // original stays.
  EXPECT_EQ(minimal["message"], "190 kb/s is not 20 % below the source's 192 kb/s");
}

// Lossless mode bound for m4a: a FLAC source is planned and encoded as ALAC.
TEST(AudioHarness, LosslessFlacToM4aIsAlac) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  test::MediaDir m;
  const auto flac = m.make("in/tone.flac", "-f lavfi -i sine=duration=1 -ac 2 -c:a flac");
  const json listed = test::run_with_recipe(
      m.dir.path(), flac,
      {{"quality", {{"mode", "lossless"}}}, {"audio", {{"format", "m4a"}}}, {"output", {{"mode", "beside"}}}});
  const json r = test::only_result(listed);
  EXPECT_EQ(r["state"], "done") << listed.dump();
  ASSERT_TRUE(r.contains("outputPath")) << r.dump();
  const std::string out = r["outputPath"];
  const std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name "
                          "-of csv=p=0 " + test::sh_quote(out);
  FILE* p = ::popen(cmd.c_str(), "r");
  // Zeroed so that a failed popen leaves an empty string, which fails the comparison below; fgets
  // keeps the line end, hence the newline in the expected text.
  char codec[64] = {0};
  if (p) {
    if (!std::fgets(codec, sizeof codec, p)) codec[0] = 0;
    ::pclose(p);
  }
  EXPECT_EQ(std::string(codec), "alac\n");
}

}  // namespace
}  // namespace qm
