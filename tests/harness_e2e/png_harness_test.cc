// The PNG path in the harness: a graphic shrinks under "smart", a picture with alpha planned to
// JPEG is written as PNG with the note "alphaNoJpeg", and an RGBA picture that is opaque
// throughout becomes a JPEG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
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

// An RGBA PNG planned to JPEG: with a pixel not opaque it stays PNG with a note, all opaque it
// becomes a JPEG.
TEST(HarnessPng, RgbaPlannedToJpegByItsAlpha) {
  struct Case {
    bool alpha;
    std::vector<std::string> extensions;
    std::string_view magic;
    json notes;
  };
  const Case cases[] = {
      {true, {".png"}, "\x89PNG", json::array({"alphaNoJpeg"})},
      {false, {".jpg", ".jpeg"}, "\xFF\xD8", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha ? "with alpha" : "all opaque");
    test::TempDir dir;
    const auto file = dir / "in/picture.png";
    test::write_file(file, test::rgba_png(64, 64, test::photo_like(64, 64, c.alpha)));
    const json list = test::run_with_recipe(
        dir.path(), file, json{{"image", {{"format", "jpeg"}}}, {"output", {{"mode", "beside"}}}});
    ASSERT_TRUE(list.contains("results")) << list.dump();
    const json& r = list["results"][0];
    ASSERT_EQ(r.value("state", ""), "done") << r.dump();
    ASSERT_TRUE(r.contains("outputPath")) << r.dump();
    const std::string out = r["outputPath"].get<std::string>();
    EXPECT_TRUE(std::any_of(c.extensions.begin(), c.extensions.end(),
                            [&](const std::string& e) { return out.ends_with(e); }))
        << out;
    const json notes = list["plans"][0].value("notes", json::array());
    EXPECT_EQ(notes, c.notes.is_null() ? json::array() : c.notes) << list.dump();
    EXPECT_TRUE(test::read_file(out).starts_with(c.magic));
  }
}

}  // namespace
}  // namespace qm
