// JPEG jobs end to end: the harness with its real image engine.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "engine/image/jpeg/jpeg_codec.h"
#include "support/jpeg_bytes.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A run of `path` through the harness; the results by item name.
std::map<std::string, json> run_harness(const fs::path& dir, const fs::path& path,
                                        const std::vector<json>& before_start = {}) {
  const json list = test::run_paths(dir, {path.string()}, before_start);
  EXPECT_FALSE(list.is_null());
  std::map<std::string, json> results;
  // EXPECT_FALSE records a failure but doesn't stop the function, so a null list has to leave here
  // before it is indexed.
  if (list.is_null()) return results;
  std::map<std::string, std::string> names;
  // Results carry only an item's id, so this id-to-name map must be filled first; two items
  // sharing a name would leave just the later result.
  for (const json& item : list["items"]) names[item["id"]] = item["name"];
  for (const json& r : list["results"]) results[names[r["id"]]] = r;
  return results;
}

TEST(JpegHarness, SmartShrinkAndLossless) {
  test::TempDir dir;
  const std::string photo = test::make_test_jpeg({.width = 640, .height = 480, .quality = 97});
  const auto smart = dir / "in/smart.jpg";
  const auto lossless = dir / "in2/lossless.jpg";
  test::write_file(smart, photo);
  test::write_file(lossless, photo);

  auto results = run_harness(dir / "a", smart);
  // This refers into the map, which the second run's assignment replaces, so it can't be read
  // after that.
  const json& done = results["smart.jpg"];
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  EXPECT_GE(done["score"]["value"].get<double>(), 87.0 - 0.5) << done.dump();  // lossy source: 85 + 2
  // The job writes its output over the source path, so the size on disk is compared with the bytes
  // still in memory.
  EXPECT_LT(fs::file_size(smart), photo.size());

  results = run_harness(dir / "b", lossless,
                        {{{"op", "recipeSet"}, {"args", {{"quality", {{"mode", "lossless"}}}}}}});
  const json& exact = results["lossless.jpg"];
  EXPECT_EQ(exact["state"], "done") << exact.dump();
  // The reference pixels come from the in-memory bytes because the run may have rewritten the
  // file.
  const auto before = decode_jpeg(photo);
  const auto after = decode_jpeg(test::read_file(lossless));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(pixels_identical(*after, *before));
}

}  // namespace
}  // namespace qm
