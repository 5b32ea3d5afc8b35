// Read-only (0444) originals run by a user who is not root, in every output mode: the job ends
// done, the output carries the done-marker and the original's permission bits, and the backup
// and restore moves (on one file system and across two) bring the read-only original back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Harness;
using test::RunAs;

// The test asks only whether this attribute has a non-empty value, not what the value says.
constexpr char kMarkerAttr[] = "user.app.quillmark.desktop.done";

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0, so
// a missing file fails the comparison with 0444.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The harness's replies and events, by line.
struct Lines {
  std::vector<json> replies;
  std::vector<json> events;

  // Reads the output as it stands at this moment, so a later reply needs a new object. Lines that
  // are not valid JSON are skipped, because the parse is told not to throw.
  explicit Lines(const fs::path& out) {
    std::istringstream in(test::read_file(out));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      (j.contains("event") ? events : replies).push_back(std::move(j));
    }
  }
  // Gives the first matching reply, or a JSON null when there is none. job_done works alike, which
  // is why the test checks is_object() before it reads fields.
  json reply(const std::string& op) const {
    for (const json& r : replies)
      if (r.value("op", "") == op) return r;
    return nullptr;
  }
  json job_done() const {
    for (const json& e : events)
      if (e["event"] == "job-done") return e["payload"];
    return nullptr;
  }
};

struct ReadOnlyCase {
  const char* mode;    // the output mode
  bool cross_device;   // the original lies on another file system than the data folder
};

class ReadOnlyOriginal : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyOriginal, EndsDoneWithTheOriginalsModeAndRestores) {
  std::string why;
  // Root passes over permission bits, so a run as root would show nothing about 0444 files.
  // Without another user to run as, the test is skipped.
  const std::optional<RunAs> user = test::unprivileged_user(why);
  if (!user) GTEST_SKIP() << why;
  const ReadOnlyCase& c = GetParam();

  test::TempDir dir;
  test::ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  // The data folder stays under dir in both cases. With the original in shared memory, a plain
  // rename between the two cannot work.
  const fs::path files = c.cross_device ? shm.path() / "files" : dir / "files";
  const fs::path original = files / "photo.jpg";
  const std::string bytes = test::tiny_jpeg(30'000);
  test::write_file(original, bytes);
  ASSERT_EQ(::chmod(original.c_str(), 0444), 0);
  const fs::path out_folder = dir / "out";
  fs::create_directories(out_folder);
  fs::create_directories(dir / "data");
  // Ownership is handed over once the files and folders exist, since the harness runs as this user
  // and has to work in them.
  test::give_to(*user, dir.path());
  test::give_to(*user, shm.path());

  json output = {{"mode", c.mode}};
  const bool replace = std::string(c.mode) == "replace";
  if (std::string(c.mode) == "folder") output["folder"] = out_folder.string();
  Harness h(dir / "data", dir / "out.txt", {}, {.user = *user});
  h.send({{"op", "itemsAdd"}, {"args", {{"paths", {original.string()}}}}});
  h.send({{"op", "recipeSet"}, {"args", {{"output", output}}}});
  h.send({{"op", "start"}, {"args", json::object()}});
  h.send({{"op", "@waitIdle"}});
  // Read before this reply, the output might not yet hold the job-done event.
  ASSERT_TRUE(test::wait_for_reply(dir / "out.txt", "@waitIdle"));

  const json done = Lines(dir / "out.txt").job_done();
  ASSERT_TRUE(done.is_object()) << test::read_file(dir / "out.txt");
  EXPECT_EQ(done["state"], "done") << done.dump();
  ASSERT_TRUE(done.contains("outputPath")) << done.dump();
  const fs::path placed = done["outputPath"].get<std::string>();
  const fs::path expected_folder = std::string(c.mode) == "folder" ? out_folder : files;
  if (replace) {
    EXPECT_EQ(placed, original);
  } else {
    EXPECT_EQ(placed.parent_path(), expected_folder);
    EXPECT_EQ(test::read_file(original), bytes);
    EXPECT_EQ(mode_of(original), 0444u);
  }
  EXPECT_EQ(mode_of(placed), 0444u) << placed;
  // Marked, unless the file system keeps no user attributes (an older kernel's tmpfs).
  if (done.value("message", "").find("no done-marker") == std::string::npos)
    EXPECT_GT(::getxattr(placed.c_str(), kMarkerAttr, nullptr, 0), 0) << placed;

  if (replace) {
    h.send({{"op", "restore"}, {"args", {{"ids", {"i0"}}}}});
    ASSERT_TRUE(test::wait_for_reply(dir / "out.txt", "restore"));
    const json restored = Lines(dir / "out.txt").reply("restore");
    EXPECT_EQ(restored["ok"][0]["reason"], "restored") << restored.dump();
    EXPECT_EQ(test::read_file(original), bytes);
    EXPECT_EQ(mode_of(original), 0444u);
  }
  EXPECT_EQ(h.finish(), 0) << test::read_file(dir / "out.txt.err");
  // Checked after the harness has ended, so a temporary file found here is a leftover and not one
  // still in use.
  EXPECT_TRUE(test::hidden_temps(files).empty());
  EXPECT_TRUE(test::hidden_temps(out_folder).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadOnlyOriginal,
    ::testing::Values(ReadOnlyCase{"replace", false}, ReadOnlyCase{"replace", true},
                      ReadOnlyCase{"beside", false}, ReadOnlyCase{"folder", false}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) {
      // The suffix keeps the two replace cases apart, as replace and replace_across; gtest needs
      // unique names of letters, digits and underscores.
      return std::string(info.param.mode) + (info.param.cross_device ? "_across" : "");
    });

}  // namespace
}  // namespace qm
