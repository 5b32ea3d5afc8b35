// The SVG and BMP paths in the harness: an SVG minified in place, an SVG converted to PNG, and a
// BMP downscaled by the maximum edge.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "imagesource/bmp_writer.h"
#include "imagesource/image_source.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

// Over 2048 bytes of comments and editor markup, so the saving passes the keep rule.
const std::string kDrawing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- Generator: a drawing program -->\n<!--" +
    std::string(2500, '=') + " -->\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\"\n"
    "     width=\"120\" height=\"80\" inkscape:version=\"1.3\">\n"
    "  <!-- background -->\n  <rect width=\"120\" height=\"80\" fill=\"#f4f4f4\"/>\n"
    "  <g inkscape:label=\"shapes\">\n    <circle cx=\"40\" cy=\"40\" r=\"25\" fill=\"#2a6\"/>\n"
    "    <path d=\"M70 20 L110 60 L70 60 Z\" fill=\"#d33\"/>\n  </g>\n</svg>\n";

// No recipe is sent, so this runs with the default settings. The result is read back from the
// source path itself, because the output replaces the drawing there.
TEST(HarnessSvg, MinifiedInPlace) {
  test::TempDir dir;
  const auto file = dir / "in/drawing.svg";
  test::write_file(file, kDrawing);
  const json r = test::only_result(test::run_paths(dir.path(), {file.string()}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  EXPECT_EQ(r["kept"], "output") << r.dump();
  // Minifying should not change how the drawing looks, so the full score is expected, not just a
  // high one.
  EXPECT_EQ(r["score"]["value"].get<double>(), 100.0);
  const std::string out = test::read_file(file);
  EXPECT_LT(out.size(), kDrawing.size());
  // Beginning with the svg element means that the XML declaration and the comments ahead of it are
  // gone. The next check covers the editor's namespace declaration and its attributes.
  EXPECT_TRUE(out.starts_with("<svg ")) << out;
  EXPECT_EQ(out.find("inkscape"), std::string::npos) << out;
}

TEST(HarnessSvg, ConvertedToPng) {
  test::TempDir dir;
  const auto file = dir / "in/drawing.svg";
  test::write_file(file, kDrawing);
  // The drawing is 120 x 80, so a maximum edge of 60 halves it to 60 x 40, the size checked below.
  const json recipe = {{"image", {{"format", "png"}, {"maxEdge", 60}}}, {"output", {{"mode", "beside"}}}};
  // The recipe goes in as a recipeSet request given along with the path, the same way the BMP test
  // sets its maximum edge.
  const json r = test::only_result(test::run_paths(dir.path(), {file.string()}, {{{"op", "recipeSet"}, {"args", recipe}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  ASSERT_TRUE(r.contains("outputPath")) << r.dump();
  const std::string path = r["outputPath"];
  EXPECT_TRUE(path.ends_with(".png")) << path;
  auto source = open_image_source(test::read_file(path));
  ASSERT_TRUE(source.ok());
  const auto props = image_source_pixel_size(*source, 0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->width, 60u);
  EXPECT_EQ(props->height, 40u);
  // With the output written beside the source, the SVG must still hold its original bytes.
  EXPECT_EQ(test::read_file(file), kDrawing);
}

TEST(HarnessBmp, DownscaledByMaxEdge) {
  test::TempDir dir;
  DecodedFrame f;
  f.width = 64;
  f.height = 32;
  // Alpha alternates between 100 for even i and 255 for odd i, so the picture needs an alpha
  // channel. The first sample wraps at 256 through the cast.
  for (uint32_t i = 0; i < 64 * 32; ++i)
    f.pixels8.insert(f.pixels8.end(), {static_cast<uint8_t>(i), 90, 200, static_cast<uint8_t>(i % 2 ? 255 : 100)});
  const std::string bmp = *imgsrc::encode_bmp(f);
  const auto small = dir / "in/small.bmp";
  // The second copy sits in another folder, and the two runs use separate directories "a" and "b",
  // so neither the first recipe nor its output reaches the second run.
  const auto fits = dir / "in2/fits.bmp";
  test::write_file(small, bmp);
  test::write_file(fits, bmp);

  // The longer edge goes from 64 to 16, a factor of 4, so 64 x 32 becomes 16 x 8. The output
  // replaces small.bmp, which is why that path is opened next.
  const json shrink = test::only_result(test::run_paths(dir / "a", {small.string()},
                                                  {{{"op", "recipeSet"}, {"args", {{"image", {{"maxEdge", 16}}}}}}}));
  ASSERT_EQ(shrink.value("state", ""), "done") << shrink.dump();
  EXPECT_EQ(shrink["kept"], "output") << shrink.dump();
  auto source = open_image_source(test::read_file(small));
  ASSERT_TRUE(source.ok());
  auto frame = decode_frame(*source, 0);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->width, 16u);
  EXPECT_EQ(frame->height, 8u);
  // Each source row starts with alphas 100, 255, 100, 255, whose plain average is about 178. A
  // reader or writer that dropped the alpha would give 255 here.
  EXPECT_LT(frame->pixels8[3], 255);  // the alpha mask survives

  // The maximum edge equals the width, so there is nothing to scale. Any state but "failed" is
  // accepted; what matters is that the file keeps its bytes.
  const json same = test::only_result(test::run_paths(dir / "b", {fits.string()},
                                                {{{"op", "recipeSet"}, {"args", {{"image", {{"maxEdge", 64}}}}}}}));
  EXPECT_NE(same.value("state", ""), "failed") << same.dump();
  EXPECT_EQ(test::read_file(fits), bmp);
}

}  // namespace
}  // namespace qm
