// The WebP path in the harness under "smart": an animated WebP stays an animation of the same
// frames, an animated PNG converted to WebP becomes an animated WebP with its delays, and a
// still PNG converted to WebP shrinks.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/image/webp/webp_codec.h"
#include "support/apng_bytes.h"
#include "support/webp_images.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

// The source animation has five frames. Decoding the output with the animation decoder and
// counting them shows that it was not flattened to a still picture, and the delay of the last
// frame shows that the timing came through.
TEST(HarnessWebp, AnimatedWebpStaysAnimated) {
  test::TempDir dir;
  const auto file = dir / "in/moving.webp";
  const std::string src = test::webp_animation(test::moving_photo(96, 64, 5), true);
  ASSERT_FALSE(src.empty());
  test::write_file(file, src);
  const json r = test::only_result(test::run_with_recipe(dir.path(), file, json{{"output", {{"mode", "beside"}}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  EXPECT_EQ(r["kept"], "output") << r.dump();
  // The score is held to a floor instead of an exact value, since the conversion may lose some
  // detail.
  EXPECT_GE(r["score"]["value"].get<double>(), 84.5);
  const std::string out = test::read_file(r["outputPath"].get<std::string>());
  EXPECT_LT(out.size(), src.size());
  auto decoded = decode_webp_animation(out);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->frames.size(), 5u);
  EXPECT_EQ(decoded->frames[4].delay_ms, 80u);
  // The recipe writes beside the source, so the original animation must be unchanged.
  EXPECT_EQ(test::read_file(file), src);
}

TEST(HarnessWebp, AnimatedPngToWebp) {
  test::TempDir dir;
  const auto file = dir / "in/moving.png";
  const Animation a = test::moving_photo(96, 64, 3);
  std::vector<test::ApngFrameSpec> frames;
  // Only the pixels are taken from the generated animation. Each frame covers the full 96 x 64
  // canvas from position 0, 0 and has a delay of 1/20 second, which is the 50 ms expected after
  // the conversion.
  for (const AnimationFrame& f : a.frames) frames.push_back({0, 0, 96, 64, f.pixels, 1, 20, 0, 0});
  test::write_file(file, test::make_apng(96, 64, frames));
  const json r = test::only_result(test::run_with_recipe(dir.path(), file, json{{"image", {{"format", "webp"}}}, {"output", {{"mode", "beside"}}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  const std::string path = r["outputPath"].get<std::string>();
  // The format change has to show in the file name as well as in the bytes, which are decoded as
  // WebP below.
  EXPECT_TRUE(path.ends_with(".webp")) << path;
  EXPECT_GE(r["score"]["value"].get<double>(), 84.5);
  auto decoded = decode_webp_animation(test::read_file(path));
  ASSERT_TRUE(decoded.ok());
  // This one stops the test when the count is wrong, so that frames[0] below is there to be read.
  ASSERT_EQ(decoded->frames.size(), 3u);
  EXPECT_EQ(decoded->frames[0].delay_ms, 50u);
}

// A single picture takes the still path: the output is read with decode_webp, not with the
// animation decoder. It must be smaller than the PNG, reach the score floor and keep the width of
// 128.
TEST(HarnessWebp, StillPngToWebp) {
  test::TempDir dir;
  const auto file = dir / "in/photo.png";
  const std::string png = test::rgba_png(128, 96, test::photo_like(128, 96));
  test::write_file(file, png);
  const json r = test::only_result(test::run_with_recipe(dir.path(), file, json{{"image", {{"format", "webp"}}}, {"output", {{"mode", "beside"}}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  const std::string path = r["outputPath"].get<std::string>();
  EXPECT_TRUE(path.ends_with(".webp")) << path;
  EXPECT_GE(r["score"]["value"].get<double>(), 84.5);
  const std::string out = test::read_file(path);
  EXPECT_LT(out.size(), png.size());
  auto decoded = decode_webp(out);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 128u);
}

}  // namespace
}  // namespace qm
