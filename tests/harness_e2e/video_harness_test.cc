// The video route in the harness on clips made in the test, scored by our VMAF: "smart" reaches
// VMAF 95 (within the search's half point) and a target size is met with a score.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

// A 2 s 320x240 clip encoded without loss (large, so there is room to compress).
fs::path make_clip(const test::TempDir& dir) {
  const fs::path file = dir / "in/clip.mp4";
  fs::create_directories(file.parent_path());
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                          "testsrc2=s=320x240:d=2:r=24 -c:v libx264 -qp 0 -pix_fmt yuv420p '" +
                          file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return file;
}

TEST(HarnessVideo, SmartReachesVmaf95) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  const fs::path file = make_clip(dir);
  const json r = test::only_result(
      test::run_with_recipe(dir.path(), file, json{{"output", {{"mode", "beside"}}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  EXPECT_EQ(r["score"]["metric"], "vmaf") << r.dump();
  EXPECT_GE(r["score"]["value"].get<double>(), 94.5) << r.dump();
  EXPECT_LT(fs::file_size(r["outputPath"].get<std::string>()), fs::file_size(file));
}

TEST(HarnessVideo, TargetSizeIsMetWithAScore) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  const fs::path file = make_clip(dir);
  const std::uint64_t target = fs::file_size(file) / 5;
  const json r = test::only_result(test::run_with_recipe(
      dir.path(), file,
      json{{"quality", {{"mode", "custom"}, {"targetBytes", target}}},
           {"output", {{"mode", "beside"}}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  EXPECT_LE(fs::file_size(r["outputPath"].get<std::string>()), target);
  EXPECT_EQ(r["score"]["metric"], "vmaf") << r.dump();
  EXPECT_GT(r["score"]["value"].get<double>(), 0.0) << r.dump();
}

}  // namespace
}  // namespace qm
