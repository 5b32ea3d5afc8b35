// Kills at named points of a replace-mode run and of restore (test builds' crash seam), and a
// disk that fills up at every write of a run: after the next start's housekeeping every original
// is at its path with its bytes or in a complete backup entry that restore brings back, and no
// temporary file is left.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_seams.h"
#include "jobs/backup_store.h"
#include "support/harness_process.h"
#include "service/restore.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Harness;
using test::ShmDir;

// Two originals in `files`, run in replace mode.
struct Scene {
  test::TempDir dir;
  ShmDir shm;
  fs::path files;
  std::vector<fs::path> paths;
  std::vector<std::string> bytes;

  explicit Scene(bool cross_device) {
    files = cross_device ? shm.path() / "files" : dir / "files";
    for (int i = 0; i < 2; ++i) {
      paths.push_back(files / ("f" + std::to_string(i) + ".jpg"));
      bytes.push_back(test::tiny_jpeg(20'000 + 1'000 * i));  // three copy blocks each
      test::write_file(paths.back(), bytes.back());
    }
  }

  fs::path data() const { return dir / "data"; }

  void run(Harness& h, bool restore) const {
    json list = json::array();
    for (const fs::path& p : paths) list.push_back(p.string());
    h.send({{"op", "itemsAdd"}, {"args", {{"paths", list}}}});
    h.send({{"op", "lightLimitSet"}, {"args", {{"limit", 1}}}});
    h.send({{"op", "start"}, {"args", json::object()}});
    h.send({{"op", "@waitIdle"}});
    if (restore) h.send({{"op", "restore"}, {"args", {{"ids", {"i0", "i1"}}}}});
  }

  // The next start: housekeeping settles and cleans.
  void restart() const {
    Harness h(data(), dir / "out2.txt");
    h.send({{"op", "housekeeping"}, {"args", json::object()}});
    EXPECT_EQ(h.finish(), 0);
  }

  // Every original is at its path or in a complete entry, which restore brings back; no entry
  // is left unsettled and no temporary file anywhere.
  void expect_safe_and_clean() const {
    const auto entries = test::listed_entries(data() / "backups");
    for (const auto& l : entries) EXPECT_FALSE(l.entry.contains("step")) << l.entry.dump();

    auto roots = std::make_shared<AllowedRoots>();
    ASSERT_TRUE(add_allowed_root(*roots, data().string()).ok());
    ASSERT_TRUE(add_allowed_root(*roots, files.string()).ok());
    const BackupStore store = backup_store_new(data() / "backups", roots);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (fs::exists(paths[i]) && test::read_file(paths[i]) == bytes[i]) continue;
      const test::ListedEntry* listed = test::complete_entry_for(entries, paths[i], bytes[i]);
      ASSERT_NE(listed, nullptr) << paths[i] << " is lost";
      const std::string id = listed->batch + "/" + std::to_string(listed->entry["index"].get<int>());
      auto restored = restore_backup_entry(store, id);
      ASSERT_TRUE(restored.ok()) << restored.error().message;
      EXPECT_EQ(test::read_file(paths[i]), bytes[i]);
    }
    EXPECT_TRUE(test::hidden_temps(files).empty());
    EXPECT_TRUE(test::hidden_temps(data() / "backups").empty());
    const fs::path journal = data() / "journal";
    EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
    const fs::path scratch = data() / "cache" / "scratch";
    EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch));
  }
};

struct CrashCase {
  const char* point;
  bool restore;       // the crash comes in the restore after the run
  bool cross_device;  // the originals lie on another file system than the backups
};

class CrashPoints : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashPoints, OriginalsSurviveAndNothingIsLeft) {
  if (!kTestSeams) GTEST_SKIP() << "built without the test seams";
  const CrashCase& c = GetParam();
  Scene scene(c.cross_device);
  ASSERT_FALSE(scene.files.empty());
  {
    Harness h(scene.data(), scene.dir / "out1.txt", {{"QUILLMARK_CRASH_AT", c.point}});
    scene.run(h, c.restore);
    const int status = h.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashExitCode)
        << "the crash point was not reached";
  }
  scene.restart();
  scene.expect_safe_and_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Run, CrashPoints,
    ::testing::Values(CrashCase{"before-marker", false, false},
                      CrashCase{"pending-written", false, false},
                      CrashCase{"original-moved", false, false},
                      CrashCase{"entry-completed", false, false},
                      CrashCase{"before-placement", false, false},
                      CrashCase{"after-placement", false, false},
                      CrashCase{"mid-copy", false, true},
                      CrashCase{"original-moved", false, true},
                      CrashCase{"restore-output-aside", true, false},
                      CrashCase{"restore-original-back", true, false},
                      // The two backups copy first; the third copy is restore's.
                      CrashCase{"mid-copy:3", true, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      std::string name = std::string(info.param.restore ? "restore_" : "run_") + info.param.point +
                         (info.param.cross_device ? "_across" : "");
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(RestoreRollback, AnOutputLeftAsideIsNamedKeptAndSettledAtTheNextStart) {
  if (!kTestSeams) GTEST_SKIP() << "built without the test seams";
  // Once the first output is moved aside no rename succeeds: its original cannot come back,
  // nor can the output go back to its place.
  Scene scene(/*cross_device=*/false);
  {
    Harness h(scene.data(), scene.dir / "out1.txt",
              {{"QUILLMARK_FAIL_RENAMES_AFTER", "restore-output-aside"}});
    scene.run(h, /*restore=*/true);
    EXPECT_EQ(h.finish(), 0);
  }
  json restored;
  std::istringstream lines(test::read_file(scene.dir / "out1.txt"));
  for (std::string line; std::getline(lines, line);) {
    const json reply = json::parse(line, nullptr, false);
    if (reply.is_object() && reply.value("op", "") == "restore") restored = reply["ok"];
  }
  ASSERT_TRUE(restored.is_array() && !restored.empty()) << restored.dump();
  const json& first = restored[0];
  EXPECT_EQ(first["state"], "failed") << first.dump();
  const auto aside = test::hidden_temps(scene.files);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_FALSE(fs::exists(scene.paths[0]));
  EXPECT_NE(first["message"].get<std::string>().find("the output is left at " + aside[0].string()),
            std::string::npos)
      << first.dump();
  // The backup entry keeps the step and the name; the journal keeps the name.
  bool in_entry = false;
  for (const auto& l : test::listed_entries(scene.data() / "backups"))
    in_entry = in_entry || (l.entry["originalPath"] == scene.paths[0].string() &&
                            l.entry.value("step", "") == "restore" &&
                            l.entry.value("restoreTmp", "") == aside[0].string());
  EXPECT_TRUE(in_entry);
  bool in_journal = false;
  for (const auto& j : fs::directory_iterator(scene.data() / "journal"))
    in_journal = in_journal || test::read_file(j.path()).find(json(aside[0].string()).dump()) !=
                                   std::string::npos;
  EXPECT_TRUE(in_journal);

  scene.restart();
  EXPECT_TRUE(fs::exists(scene.paths[0]) && test::read_file(scene.paths[0]) == scene.bytes[0]);
  scene.expect_safe_and_clean();
}

TEST(FullDisk, WritesFailingFromTheNthStrandNoOriginal) {
  if (!kTestSeams) GTEST_SKIP() << "built without the test seams";
  // Every write of the process from the n-th on fails, on both file systems.
  // A run of two files makes about twenty writes.
  for (int n : {1, 2, 3, 4, 5, 7, 9, 11, 14, 17, 20}) {
    SCOPED_TRACE("writes fail from number " + std::to_string(n));
    Scene scene(/*cross_device=*/true);
    {
      Harness h(scene.data(), scene.dir / "out1.txt",
                {{"QUILLMARK_FAIL_WRITES_FROM", std::to_string(n)}});
      scene.run(h, /*restore=*/false);
      EXPECT_EQ(h.finish(), 0);
    }
    // The exit was clean: no journal lock stays behind, whichever journal write failed.
    if (fs::exists(scene.data() / "journal")) {
      for (const auto& e : fs::directory_iterator(scene.data() / "journal"))
        EXPECT_NE(e.path().extension(), ".lock") << e.path();
    }
    // Before any recovery: at its path or listed in a manifest.
    const auto entries = test::listed_entries(scene.data() / "backups");
    for (std::size_t i = 0; i < scene.paths.size(); ++i) {
      bool found = fs::exists(scene.paths[i]) && test::read_file(scene.paths[i]) == scene.bytes[i];
      for (const auto& l : entries) {
        const fs::path stored = l.entry["backupPath"].get<std::string>();
        found = found || (l.entry["originalPath"] == scene.paths[i].string() &&
                          fs::exists(stored) && test::read_file(stored) == scene.bytes[i]);
      }
      EXPECT_TRUE(found) << scene.paths[i];
    }
    scene.restart();
    scene.expect_safe_and_clean();
  }
}

}  // namespace
}  // namespace qm
