/*
 * Checks replace_file_atomic on real temporary folders: a test builds a folder, makes the call,
 * then looks at the returned value and at what stands in the folder. Success is 0 and failure is
 * an errno code. Two tests set the temp_name option to force collisions, and the third uses the
 * default name. After a failure the old target must be intact and no temporary may be left.
 */
#include "fs/atomic_write.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::names_in;

// Whatever already stands at a temporary's name (a link to a file elsewhere, a dangling link, a
// folder, a stale file) is passed over untouched; the next name is used.
TEST(ReplaceFileAtomic, PlantedNamesAreNeverFollowedOrReplaced) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path victim = elsewhere / "victim";
  test::write_file(victim, "victim");
  const fs::path target = dir / "state.json";
  test::write_file(target, "old");
  fs::create_symlink(victim, dir / "t0");
  fs::create_symlink(elsewhere / "missing", dir / "t1");
  fs::create_directory(dir / "t2");
  test::write_file(dir / "t3", "stale");

  AtomicWriteOptions options;
  // The planted names cover attempts 0 to 3, so the first free name comes from a later attempt.
  // The final listing shows that this temporary became state.json.
  options.temp_name = [](int attempt) { return "t" + std::to_string(attempt); };
  ASSERT_EQ(replace_file_atomic(target, "new", options), 0);

  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(test::read_file(victim), "victim");
  EXPECT_FALSE(fs::exists(elsewhere / "missing"));
  EXPECT_TRUE(fs::is_symlink(dir / "t0"));
  EXPECT_TRUE(fs::is_symlink(dir / "t1"));
  EXPECT_TRUE(fs::is_directory(dir / "t2"));
  EXPECT_EQ(test::read_file(dir / "t3"), "stale");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"state.json", "t0", "t1", "t2", "t3"}));
}

TEST(ReplaceFileAtomic, GivesUpWhenEveryNameIsTakenAndKeepsTheTarget) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  test::write_file(target, "old");
  fs::create_directory(dir / "taken");
  AtomicWriteOptions options;
  options.temp_name = [](int) { return std::string("taken"); };
  // The lambda ignores the attempt number, so each retry collides again. Without a bound on the
  // tries this call would not return.
  EXPECT_EQ(replace_file_atomic(target, "new", options), EEXIST);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

TEST(ReplaceFileAtomic, DefaultNameModeAndFailures) {
  TempDir dir;
  const fs::path target = dir / "prefs.json";
  AtomicWriteOptions options;
  options.mode = 0600;
  ASSERT_EQ(replace_file_atomic(target, "{}", options), 0);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"prefs.json"});

  const std::string name = default_temp_name(target);
  // rfind with position 0 is a starts-with test. The prefix has 16 characters and the suffix 4, so
  // the whole name has 20.
  EXPECT_EQ(name.rfind(".prefs.json.tmp-", 0), 0u);
  EXPECT_EQ(name.size(), std::string(".prefs.json.tmp-").size() + 4);

  // The rename fails on a folder in the way; a missing folder fails the create.
  fs::create_directory(dir / "sub");
  // The inner file lets the last check show that the folder kept its contents.
  test::write_file(dir / "sub/inner", "i");
  EXPECT_NE(replace_file_atomic(dir / "sub", "x"), 0);
  EXPECT_EQ(replace_file_atomic(dir / "none/file", "x"), ENOENT);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"prefs.json", "sub"}));
  EXPECT_EQ(names_in(dir / "sub"), std::vector<std::string>{"inner"});
}

}  // namespace
}  // namespace qm
