// A run killed with SIGKILL at different moments: every original survives, at its path or in a
// backup batch, and the next launch's housekeeping removes every temporary file left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Harness;
using test::tiny_jpeg;
using test::wait_for_reply;

TEST(HarnessRun, FakeEnginesCompressEveryFileEndToEnd) {
  test::TempDir dir;
  json paths = json::array();
  for (int i = 0; i < 3; ++i) {
    const fs::path p = dir / "files" / ("f" + std::to_string(i) + ".jpg");
    test::write_file(p, tiny_jpeg(40'000));
    paths.push_back(p.string());
  }
  {
    Harness h(dir / "data", dir / "out.txt");
    h.send({{"op", "itemsAdd"}, {"args", {{"paths", paths}}}});
    h.send({{"op", "start"}, {"args", json::object()}});
    h.send({{"op", "@waitIdle"}});
    h.send({{"op", "itemsList"}, {"args", json::object()}});
    EXPECT_EQ(h.finish(), 0);
  }
  std::vector<json> lines;
  std::istringstream out(test::read_file(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  json list;
  for (const json& l : lines) {
    if (l.value("op", "") == "itemsList") list = l;
  }
  ASSERT_TRUE(list.is_object());
  ASSERT_EQ(list["ok"]["results"].size(), 3u);
  for (const json& r : list["ok"]["results"]) {
    EXPECT_EQ(r["state"], "done") << r.dump();
    EXPECT_EQ(r["kept"], "output");
    EXPECT_TRUE(r.contains("backupId"));
  }
  int progress = 0, done = 0;
  for (const json& l : lines) {
    progress += l.value("event", "") == "job-progress";
    done += l.value("event", "") == "job-done";
  }
  EXPECT_GE(progress, 3);
  EXPECT_EQ(done, 3);
}

TEST(CrashSafety, KilledRunsLoseNoOriginalAndLeaveNothingBehind) {
  // Kill moments after the start reply, in milliseconds; each fake job takes about 120 ms. A few
  // fixed moments and a few drawn at random (the seed is in the trace).
  std::vector<int> moments{0, 60, 130, 250, 400};
  const unsigned seed = static_cast<unsigned>(::getpid());
  std::srand(seed);
  for (int i = 0; i < 4; ++i) moments.push_back(std::rand() % 450);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int kill_after : moments) {
    SCOPED_TRACE("kill after " + std::to_string(kill_after) + " ms");
    test::TempDir dir;
    const fs::path files = dir / "files";
    std::vector<std::string> originals;
    json paths = json::array();
    for (int i = 0; i < 8; ++i) {
      originals.push_back(tiny_jpeg(30'000 + 1'000 * i));
      test::write_file(files / ("f" + std::to_string(i) + ".jpg"), originals.back());
      paths.push_back((files / ("f" + std::to_string(i) + ".jpg")).string());
    }
    {
      Harness h(dir / "data", dir / "out1.txt", {{"QUILLMARK_FAKE_DELAY_MS", "120"}});
      h.send({{"op", "itemsAdd"}, {"args", {{"paths", paths}}}});
      h.send({{"op", "lightLimitSet"}, {"args", {{"limit", 3}}}});
      h.send({{"op", "start"}, {"args", json::object()}});
      ASSERT_TRUE(wait_for_reply(dir / "out1.txt", "start"));
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after));
      h.kill_now();
    }

    // The next launch settles the backups and removes what the dead process left.
    {
      Harness h(dir / "data", dir / "out2.txt");
      h.send({{"op", "housekeeping"}, {"args", json::object()}});
      EXPECT_EQ(h.finish(), 0);
    }
    EXPECT_NE(test::read_file(dir / "out2.txt").find("\"op\":\"housekeeping\""),
              std::string::npos);
    // Every original is at its path or in a complete entry.
    const auto entries = test::listed_entries(dir / "data" / "backups");
    for (int i = 0; i < 8; ++i) {
      const fs::path path = files / ("f" + std::to_string(i) + ".jpg");
      const bool at_path = fs::exists(path) && test::read_file(path) == originals[i];
      EXPECT_TRUE(at_path || test::complete_entry_for(entries, path, originals[i])) << path;
    }
    for (const auto& l : entries) EXPECT_FALSE(l.entry.contains("step")) << l.entry.dump();
    EXPECT_TRUE(test::hidden_temps(files).empty());
    EXPECT_TRUE(test::hidden_temps(dir / "data" / "backups").empty());
    const fs::path scratch = dir / "data" / "cache" / "scratch";
    EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch));
  }
}

}  // namespace
}  // namespace qm
