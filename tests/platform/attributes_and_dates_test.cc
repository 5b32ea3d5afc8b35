/*
 * Exercises the wrappers for extended attributes, file times and file status against real files in
 * a temporary directory. The setters and stat calls return 0 or an errno value, while get_xattr_fd
 * returns a state, so that a missing attribute, a file system without support and a real failure
 * can be told apart.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_stat.h"
#include "platform/file_times.h"
#include "platform/unique_fd.h"
#include "platform/xattr.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using State = XattrValue::State;

TEST(Xattr, RoundTripsAndTellsAbsentFromUnsupported) {
  TempDir dir;
  const auto f = dir / "f";
  test::write_file(f, "x");
  // Linux keeps unprivileged attributes in the "user." namespace, so the prefix is required.
  constexpr const char* kName = "user.app.quillmark.desktop.test";

  const UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(get_xattr_fd(fd.get(), kName).state, State::kAbsent);
  // The length is given because the plain constructor would stop at the zero byte: 7 characters,
  // the zero and "tail" make 12.
  const std::string value("{\"v\":1}\0tail", 12);  // binary-safe
  // Written by path but read through the descriptor opened earlier; both reach the same inode.
  ASSERT_EQ(set_xattr(f.c_str(), kName, value), 0);
  XattrValue got = get_xattr_fd(fd.get(), kName);
  EXPECT_EQ(got.state, State::kPresent);
  EXPECT_EQ(got.value, value);
  ASSERT_EQ(set_xattr(f.c_str(), kName, "shorter"), 0);  // replaced
  EXPECT_EQ(get_xattr_fd(fd.get(), kName).value, "shorter");
  const std::string longer(3000, 'v');  // past the first read's buffer
  ASSERT_EQ(set_xattr(f.c_str(), kName, longer), 0);
  EXPECT_EQ(get_xattr_fd(fd.get(), kName).value, longer);

  // procfs keeps no user attributes.
  const UniqueFd proc(::open("/proc/self/comm", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(proc);
  EXPECT_EQ(get_xattr_fd(proc.get(), kName).state, State::kUnsupported);
  EXPECT_EQ(set_xattr("/proc/self/comm", kName, "x"), ENOTSUP);
  XattrValue closed = get_xattr_fd(-1, kName);
  EXPECT_EQ(closed.state, State::kFailed);
  EXPECT_EQ(closed.error, EBADF);
}

TEST(FileDates, SetsModificationTimeOnlyAndReadsBirthTime) {
  TempDir dir;
  const auto f = dir / "f";
  test::write_file(f, "12345");
  FileStat before;
  ASSERT_EQ(stat_file(f.c_str(), true, before), 0);
  EXPECT_EQ(before.type, FileType::kRegular);
  EXPECT_EQ(before.size, 5u);
  // Absent where the file system keeps no birth time; otherwise no later than the change.
  if (before.created) {
    EXPECT_LE(before.created->seconds, before.modified.seconds);
  }
  // Read with plain stat to compare access times, which setting the modification time must leave
  // as they were, down to the nanosecond.
  struct stat st_before;
  ASSERT_EQ(::stat(f.c_str(), &st_before), 0);

  UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
  const FileTime when{1'600'000'000, 123'456'789};
  ASSERT_EQ(set_modification_time(fd.get(), when), 0);

  FileStat after;
  ASSERT_EQ(stat_fd(fd.get(), after), 0);
  EXPECT_EQ(after.modified, when);
  struct stat st_after;
  ASSERT_EQ(::stat(f.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_atim.tv_sec, st_before.st_atim.tv_sec);
  EXPECT_EQ(st_after.st_atim.tv_nsec, st_before.st_atim.tv_nsec);
}

TEST(FileStat, TellsTypesAndFollowsLinksOnRequest) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  ::chmod((dir / "f").c_str(), 0640);
  FileStat st;
  ASSERT_EQ(stat_file((dir / "link").c_str(), false, st), 0);
  // Without following, the link itself is described; with following, its target.
  EXPECT_EQ(st.type, FileType::kSymlink);
  ASSERT_EQ(stat_file((dir / "link").c_str(), true, st), 0);
  EXPECT_EQ(st.type, FileType::kRegular);
  // The permission bits alone, without the file type bits that st_mode also carries.
  EXPECT_EQ(st.permissions, 0640u);
  ASSERT_EQ(stat_file(dir.path().c_str(), true, st), 0);
  EXPECT_EQ(st.type, FileType::kDirectory);
  EXPECT_EQ(stat_file((dir / "none").c_str(), true, st), ENOENT);
}

}  // namespace
}  // namespace qm
