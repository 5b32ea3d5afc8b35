// The PNG path in the harness: a graphic shrinks under "smart", a picture with alpha planned to
// JPEG is written as PNG with the note "alphaNoJpeg", and an RGBA picture that is opaque
// throughout becomes a JPEG.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/png_images.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

TEST(HarnessPng, GraphicShrinksUnderSmart) {
  test::TempDir dir;
  const auto file = dir / "in/graphic.png";
  const std::string png = test::rgba_png(200, 150, test::blocky_graphic(200, 150));
  test::write_file(file, png);
  const json r = test::only_result(test::run_with_recipe(dir.path(), file, json{{"output", {{"mode", "beside"}}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  EXPECT_EQ(r["kept"], "output") << r.dump();
  EXPECT_GE(r["score"]["value"].get<double>(), 84.5);
  EXPECT_LT(r["outputSize"].get<uint64_t>(), png.size());
  EXPECT_EQ(test::read_file(file), png);
}

TEST(HarnessPng, AlphaPlannedToJpegStaysPng) {
  test::TempDir dir;
  const auto file = dir / "in/alpha.png";
  test::write_file(file, test::rgba_png(64, 64, test::photo_like(64, 64, true)));
  const json list = test::run_with_recipe(dir.path(), file, json{{"image", {{"format", "jpeg"}}}, {"output", {{"mode", "beside"}}}});
  ASSERT_TRUE(list.contains("results")) << list.dump();
  const json& r = list["results"][0];
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  ASSERT_TRUE(r.contains("outputPath")) << r.dump();
  const std::string out = r["outputPath"].get<std::string>();
  EXPECT_TRUE(out.ends_with(".png")) << out;
  EXPECT_EQ(list["plans"][0]["notes"], json::array({"alphaNoJpeg"})) << list.dump();
  EXPECT_TRUE(test::read_file(out).starts_with("\x89PNG"));
}

TEST(HarnessPng, OpaqueRgbaPlannedToJpegBecomesJpeg) {
  test::TempDir dir;
  const auto file = dir / "in/opaque.png";
  test::write_file(file, test::rgba_png(64, 64, test::photo_like(64, 64, false)));
  const json list = test::run_with_recipe(dir.path(), file, json{{"image", {{"format", "jpeg"}}}, {"output", {{"mode", "beside"}}}});
  ASSERT_TRUE(list.contains("results")) << list.dump();
  const json& r = list["results"][0];
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  ASSERT_TRUE(r.contains("outputPath")) << r.dump();
  const std::string out = r["outputPath"].get<std::string>();
  EXPECT_TRUE(out.ends_with(".jpg") || out.ends_with(".jpeg")) << out;
  EXPECT_FALSE(list["plans"][0].contains("notes") && !list["plans"][0]["notes"].empty()) << list.dump();
  EXPECT_TRUE(test::read_file(out).starts_with("\xFF\xD8"));
}

}  // namespace
}  // namespace qm
