// GIF and AVIF jobs end to end: the harness with its real image engine (gifsicle from PATH).
#include <gtest/gtest.h>

#include <avif/avif.h>

#include <filesystem>

#include "engine/image/avif/avif_codec.h"
#include "engine/image/gif/gif_decode.h"
#include "engine/image/webp/webp_codec.h"
#include "support/gif_bytes.h"
#include "support/png_images.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The item's result by file name.
json result_of(const json& listed, const std::string& name) {
  // Results carry only the id used here, so the name is first turned into an id through the items.
  // If no result matches, the null returned makes the callers' is_object checks fail and print the
  // whole listing.
  std::string id;
  for (const json& item : listed["items"])
    if (item["name"] == name) id = item["id"];
  for (const json& r : listed["results"])
    if (r["id"] == id) return r;
  return nullptr;
}

TEST(GifAvifHarness, GifThroughGifsicle) {
  if (!fs::exists("/usr/bin/gifsicle")) GTEST_SKIP() << "gifsicle is not installed";
  test::TempDir dir;
  const std::string gif = test::make_banded_gif(96, 64, 4);
  // The jobs write over their sources, so each run gets its own copy in its own folder and the
  // bytes in gif stay available for comparison.
  const fs::path smart = dir / "in/smart.gif", exact = dir / "in2/exact.gif";
  test::write_file(smart, gif);
  test::write_file(exact, gif);

  const json listed = test::run_paths(dir / "a", {smart.string()});
  const json done = result_of(listed, "smart.gif");
  ASSERT_TRUE(done.is_object()) << listed.dump();
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  EXPECT_GE(done["score"]["value"].get<double>(), 84.5) << done.dump();
  // The file is read back from the source path, which now holds the output. It must still have all
  // four frames, so the smaller size cannot come from dropping some.
  auto after = decode_gif(test::read_file(smart));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->frames.size(), 4u);
  EXPECT_LT(fs::file_size(smart), gif.size());

  // Only the state is checked here, not which file was kept: either outcome passes as long as the
  // pixels match.
  const json lossless = test::run_paths(
      dir / "b", {exact.string()}, {{{"op", "recipeSet"}, {"args", {{"quality", {{"mode", "lossless"}}}}}}});
  const json kept = result_of(lossless, "exact.gif");
  ASSERT_TRUE(kept.is_object()) << lossless.dump();
  EXPECT_EQ(kept["state"], "done") << kept.dump();
  auto before = decode_gif(gif), now = decode_gif(test::read_file(exact));
  ASSERT_TRUE(now.ok());
  ASSERT_EQ(now->frames.size(), before->frames.size());
  // Whole canvases are compared, so gifsicle may store the frames differently as long as each one
  // looks the same.
  for (size_t i = 0; i < now->frames.size(); ++i) EXPECT_EQ(now->frames[i].pixels, before->frames[i].pixels) << i;
}

TEST(GifAvifHarness, GifToAnimatedWebp) {
  test::TempDir dir;
  const std::string gif = test::make_banded_gif(96, 64, 4);
  const fs::path file = dir / "in/moving.gif";
  test::write_file(file, gif);
  // With the output beside the source, the result has to be found through outputPath, and the GIF
  // itself must stay byte for byte the same.
  const json listed = test::run_paths(
      dir / "a", {file.string()},
      {{{"op", "recipeSet"}, {"args", {{"image", {{"format", "webp"}}}, {"output", {{"mode", "beside"}}}}}}});
  const json done = result_of(listed, "moving.gif");
  ASSERT_TRUE(done.is_object()) << listed.dump();
  ASSERT_EQ(done["state"], "done") << done.dump();
  auto webp = decode_webp_animation(test::read_file(done["outputPath"].get<std::string>()));
  ASSERT_TRUE(webp.ok());
  ASSERT_EQ(webp->frames.size(), 4u);
  EXPECT_EQ(webp->frames[3].delay_ms, 100u);
  EXPECT_EQ(test::read_file(file), gif);
}

TEST(GifAvifHarness, AvifToAvif) {
  // avifCodecName returns null when libavif was built without an AOM encoder, and then the source
  // image could not be made.
  if (!avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE)) GTEST_SKIP() << "no AV1 encoder";
  test::TempDir dir;
  AvifTuning tuning;
  // The source is encoded here and kept in memory, because the job replaces photo.avif and its old
  // size is needed for the comparison at the end.
  auto avif = encode_avif(test::rgba8_image(160, 120, test::photo_like(160, 120)), {98, 6, false, false}, {}, tuning);
  ASSERT_TRUE(avif.ok());
  const fs::path photo = dir / "in/photo.avif";
  test::write_file(photo, *avif);
  const json listed = test::run_paths(dir / "a", {photo.string()});
  const json done = result_of(listed, "photo.avif");
  ASSERT_TRUE(done.is_object()) << listed.dump();
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  EXPECT_GE(done["score"]["value"].get<double>(), 84.5) << done.dump();
  EXPECT_LT(fs::file_size(photo), avif->size());
  auto back = decode_avif(test::read_file(photo));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 160u);
}

}  // namespace
}  // namespace qm
