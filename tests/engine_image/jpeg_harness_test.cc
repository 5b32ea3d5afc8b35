// JPEG jobs end to end: the harness with its real image engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine_image/jpeg_bytes.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Wraps a path for the shell that std::system starts, so spaces and characters such as $ stay
// literal. Nothing is escaped, so s must not hold a single quote itself.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the harness over `requests` (itemsList appended) and answers the results by item name.
std::map<std::string, json> run_harness(const fs::path& dir, const std::vector<json>& requests) {
  // Without QM_BUILD_DIR the binary is looked for in the working directory, as
  // ./quillmark-harness.
  const char* build = std::getenv("QM_BUILD_DIR");
  const std::string bin = std::string(build ? build : ".") + "/quillmark-harness";
  std::string script;
  // dump() without an indent escapes newlines inside strings, so each request takes exactly one
  // line of the script.
  for (const json& r : requests) script += r.dump() + "\n";
  script += json{{"op", "itemsList"}, {"args", json::object()}}.dump() + "\n";
  test::write_file(dir / "script.txt", script);
  const std::string cmd = quoted(bin) + " --data " + quoted((dir / "data").string()) + " < " +
                          quoted((dir / "script.txt").string()) + " > " +
                          quoted((dir / "out.txt").string());
  // EXPECT rather than ASSERT: a fatal gtest assertion needs a function that returns void.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  json last;
  std::istringstream out(test::read_file(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) {
    json j = json::parse(line);
    // Lines with an "event" key are skipped and each reply overwrites the one before, so last ends
    // as the answer to the itemsList appended above.
    if (!j.contains("event")) last = std::move(j);
  }
  // Results carry only an id, so the item list is read first to turn ids into names. Items must
  // differ in name, or a later result replaces an earlier one.
  std::map<std::string, std::string> names;
  for (const json& item : last["ok"]["items"]) names[item["id"]] = item["name"];
  std::map<std::string, json> results;
  for (const json& r : last["ok"]["results"]) results[names[r["id"]]] = r;
  return results;
}

TEST(JpegHarness, SmartShrinkAndLossless) {
  test::TempDir dir;
  const std::string photo = test::make_test_jpeg({.width = 640, .height = 480, .quality = 97});
  const auto smart = dir / "in/smart.jpg";
  const auto lossless = dir / "in2/lossless.jpg";
  test::write_file(smart, photo);
  test::write_file(lossless, photo);

  // The wait stands between start and the appended itemsList, so the results are asked for after
  // it.
  auto results = run_harness(dir / "a", {{{"op", "itemsAdd"}, {"args", {{"paths", {smart.string()}}}}},
                                         {{"op", "start"}, {"args", json::object()}},
                                         {{"op", "@waitIdle"}}});
  const json& done = results["smart.jpg"];
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  EXPECT_GE(done["score"]["value"].get<double>(), 87.0 - 0.5) << done.dump();  // lossy source: 85 + 2
  // The input path now holds the output, so the size is compared with the bytes still in memory.
  EXPECT_LT(fs::file_size(smart), photo.size());

  // A folder of its own gives this run separate data, script and output files. The recipe is set
  // before the item is added and started.
  results = run_harness(dir / "b", {{{"op", "recipeSet"}, {"args", {{"quality", {{"mode", "lossless"}}}}}},
                                    {{"op", "itemsAdd"}, {"args", {{"paths", {lossless.string()}}}}},
                                    {{"op", "start"}, {"args", json::object()}},
                                    {{"op", "@waitIdle"}}});
  const json& exact = results["lossless.jpg"];
  EXPECT_EQ(exact["state"], "done") << exact.dump();
  const auto before = decode_jpeg(photo);
  const auto after = decode_jpeg(test::read_file(lossless));
  ASSERT_TRUE(after.ok());
  // Decoded pixels are compared, not file bytes, because a lossless rewrite may encode the same
  // picture differently.
  EXPECT_TRUE(pixels_identical(*after, *before));
}

}  // namespace
}  // namespace qm
