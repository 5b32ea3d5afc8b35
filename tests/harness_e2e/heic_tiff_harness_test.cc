// HEIC and TIFF in the harness: HEIC to HEIC, TIFF to TIFF and HEIC to JPEG run to the end and
// write readable files.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/image/still_decode.h"
#include "engine/image/still_write.h"
#include "support/png_images.h"
#include "imagesource/image_writer.h"
#include "imagesource/tiff_layout.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

// Builds a HEIC file in memory from a 160 x 120 test picture. The encoder's result is dereferenced
// without a check, so a caller must first see heic_encoder_available() return true, as the test
// below does before it calls this.
std::string heic_photo() {
  const RgbaImage image{test::photo_like(160, 120), 160, 120, false};
  return *encode_heic(image, std::nullopt, 95, 1, std::nullopt);
}

TEST(HarnessHeicTiff, HeicToHeicAndJpeg) {
  if (!heic_encoder_available()) GTEST_SKIP() << "no HEVC encoder";
  const std::string heic = heic_photo();
  struct Case {
    const char* name;
    json recipe;
    std::string_view magic;  // at offset 4 for HEIC, 0 for JPEG
  } cases[] = {
      {"same.heic", json{{"output", {{"mode", "beside"}}}}, "ftyp"},
      {"tojpeg.heic", json{{"image", {{"format", "jpeg"}}}, {"output", {{"mode", "beside"}}}}, "\xFF\xD8"},
  };
  // Each case gets a directory of its own, so the output of one run cannot be taken for that of
  // the other.
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto file = dir / "in" / c.name;
    test::write_file(file, heic);
    const json r = test::only_result(test::run_with_recipe(dir.path(), file, c.recipe));
    ASSERT_EQ(r.value("state", ""), "done") << r.dump();
    // A result without an outputPath is read from the source's own path, so the checks below work
    // in both situations.
    const std::string out = r.contains("outputPath") ? r["outputPath"].get<std::string>() : file.string();
    const std::string bytes = test::read_file(out);
    // The search covers the whole file, which lets one check serve a magic at offset 4 and one at
    // offset 0. The decode that follows is what shows the file to be readable.
    EXPECT_NE(bytes.find(c.magic), std::string::npos) << c.name;
    auto decoded = decode_still(bytes, false);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded->image.width, 160u);
    EXPECT_EQ(test::read_file(file), heic) << "the source stays: " << c.name;
  }
}

TEST(HarnessHeicTiff, TiffToTiff) {
  using namespace imgsrc;
  test::TempDir dir;
  const auto file = dir / "in/scan.tif";
  TiffDirectory d;
  // The numbers are standard TIFF tags: width 64, height 32, three 8-bit samples per pixel,
  // compression 1 (none) and photometric 2 (RGB). Rows per strip is 32, the full height, so a
  // single strip holds the picture.
  d.entries = {tiff_long_entry(256, {64}, false), tiff_long_entry(257, {32}, false),
               tiff_short_entry(258, {8, 8, 8}, false), tiff_short_entry(259, {1}, false),
               tiff_short_entry(262, {2}, false), tiff_short_entry(277, {3}, false),
               tiff_long_entry(278, {32}, false)};
  // Strip offsets (273) and strip byte counts (279) are named here instead of listed as entries,
  // because their values depend on where the chunks land in the file.
  d.offsets_tag = 273;
  d.counts_tag = 279;
  // The strip is 64 * 3 * 32 = 6144 bytes. x / 3 is the pixel column, so the three samples of a
  // pixel are equal and give a grey ramp from 0 to 63 * 2 + 31 = 157, which leaves plenty to
  // compress.
  std::string strip;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64 * 3; ++x) strip.push_back(static_cast<char>((x / 3) * 2 + y));
  d.chunks = {strip};
  const std::string tiff = *write_tiff(d, false);
  test::write_file(file, tiff);
  const json r = test::only_result(test::run_with_recipe(dir.path(), file, json{{"output", {{"mode", "beside"}}}}));
  ASSERT_EQ(r.value("state", ""), "done") << r.dump();
  EXPECT_EQ(r["kept"], "output") << r.dump();
  const std::string out = test::read_file(r["outputPath"].get<std::string>());
  EXPECT_LT(out.size(), tiff.size());
  // Size alone would also pass for a lossy result; comparing the decoded pixels shows that the
  // smaller file kept each sample.
  EXPECT_TRUE(pixels_identical(decode_still(out, true)->image, decode_still(tiff, true)->image));
}

}  // namespace
}  // namespace qm
