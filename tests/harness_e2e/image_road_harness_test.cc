// The real image engine in the harness: a picture whose road is not built yet is skipped as
// "unsupported" with the engine's message, and nothing is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

TEST(HarnessImageEngine, UnbuiltRoadSkipsUnsupported) {
  test::TempDir dir;
  const auto photo = dir / "in/photo.jpg";
  std::string jpeg = "\xff\xd8\xff\xe0";
  jpeg += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  jpeg += std::string("\xff\xc0\x00\x0b\x08\x00\x20\x00\x30\x01\x01\x11\x00", 13);
  jpeg += std::string(4000, '\x11') + "\xff\xd9";
  test::write_file(photo, jpeg);
  std::string script;
  for (const json& r : {json{{"op", "itemsAdd"}, {"args", {{"paths", {photo.string()}}}}},
                        json{{"op", "start"}, {"args", json::object()}}, json{{"op", "@waitIdle"}},
                        json{{"op", "itemsList"}, {"args", json::object()}}})
    script += r.dump() + "\n";
  test::write_file(dir / "script.txt", script);
  const std::string cmd = std::string("'") + QM_HARNESS_BIN + "' --data '" + (dir / "data").string() +
                          "' < '" + (dir / "script.txt").string() + "' > '" + (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> replies;
  std::istringstream out(test::read_file(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) {
    json j = json::parse(line);
    if (!j.contains("event")) replies.push_back(std::move(j));
  }
  ASSERT_EQ(replies.size(), 4u);
  const json& results = replies[3]["ok"]["results"];
  ASSERT_EQ(results.size(), 1u) << replies[3].dump();
  EXPECT_EQ(results[0]["state"], "skipped") << results[0].dump();
  EXPECT_EQ(results[0]["reason"], "unsupported");
  EXPECT_EQ(results[0]["message"], "this image road is not built yet");
  EXPECT_EQ(test::read_file(photo), jpeg);
}

}  // namespace
}  // namespace qm
