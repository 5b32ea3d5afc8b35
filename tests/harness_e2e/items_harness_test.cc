// The file-list operations end to end through the harness, the way the front end drives them.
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

std::vector<json> run_items_script(const test::TempDir& dir, const std::vector<json>& requests) {
  std::string script;
  for (const json& r : requests) script += r.dump() + "\n";
  test::write_file(dir / "items-script.txt", script);
  const std::string cmd = std::string("'") + QM_HARNESS_BIN + "' --data '" +
                          (dir / "data").string() + "' < '" + (dir / "items-script.txt").string() +
                          "' > '" + (dir / "items-out.txt").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> lines;
  std::istringstream out(test::read_file(dir / "items-out.txt"));
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(HarnessItems, AddListRemoveClear) {
  test::TempDir dir;
  for (const char* f : {"in/a.txt", "in/sub/b.txt", "in/.skip.txt"}) test::write_file(dir / f, "x");
  const std::string in = (dir / "in").string();
  auto lines = run_items_script(
      dir, {{{"op", "itemsAdd"}, {"args", {{"paths", {in}}}}},
            {{"op", "itemsAdd"}, {"args", {{"paths", {in + "/a.txt"}}}}},
            {{"op", "itemsRemove"}, {"args", {{"ids", {"i0"}}}}},
            {{"op", "itemsList"}, {"args", json::object()}},
            // A clear stops the scans under way when it is read: it waits for the adds' replies.
            {{"op", "@waitReplies"}},
            {{"op", "itemsClear"}},
            {{"op", "itemsList"}}});
  // The walk's progress comes before the reply: the first file at once, the final count last
  // (a slow probe adds events with the count probed, left out here).
  std::vector<json> events;
  for (std::size_t at = 0; at < lines.size() && lines[at].contains("event"); ++at)
    if (!lines[at]["payload"].contains("probed")) events.push_back(lines[at]);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), json::parse(R"({"event": "scan-progress", "payload": {"found": 1}})"));
  EXPECT_EQ(events.back(), json::parse(R"({"event": "scan-progress", "payload": {"found": 2}})"));
  // The replies, in request order (later events are not looked at here).
  std::erase_if(lines, [](const json& l) { return l.contains("event"); });
  ASSERT_EQ(lines.size(), 6u);
  ASSERT_EQ(lines[0]["ok"].size(), 2u);
  EXPECT_EQ(lines[0]["ok"][0]["relPath"], "in/a.txt");
  EXPECT_EQ(lines[0]["ok"][1]["relPath"], "in/sub/b.txt");
  EXPECT_EQ(lines[0]["ok"][1]["rootId"], "r0");
  EXPECT_EQ(lines[1], json::parse(R"({"op": "itemsAdd", "ok": []})"));
  EXPECT_EQ(lines[2], json::parse(R"({"op": "itemsRemove", "ok": null})"));
  const json& listed = lines[3]["ok"];
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], "i1");
  ASSERT_EQ(listed["plans"].size(), 1u);
  EXPECT_EQ(listed["plans"][0]["skipReason"], "unsupported");
  EXPECT_EQ(lines[4], json::parse(R"({"op": "itemsClear", "ok": null})"));
  EXPECT_EQ(lines[5]["ok"],
            json::parse(R"({"items": [], "plans": [], "results": [], "overrides": []})"));
}

}  // namespace
}  // namespace qm
