/*
 * Runs renaming without replacement, lock files and flushing against real files in temporary
 * folders. The calls hand back an errno value, either as the return value or in the result's error
 * field, with 0 for success, so the expectations compare with errno constants directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/exclusive_rename.h"
#include "platform/lock_file.h"
#include "platform/sync.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(ExclusiveRename, MovesOntoAFreeNameAndNeverReplaces) {
  using Fn = int (*)(const char*, const char*);
  // Both ways of renaming have to give the same results, so one body runs each of them in a fresh
  // folder.
  for (Fn rename : {Fn{rename_noreplace}, Fn{rename_noreplace_by_link}}) {
    TempDir dir;
    const auto a = dir / "a", b = dir / "b", c = dir / "c";
    test::write_file(a, "A");
    test::write_file(b, "B");
    EXPECT_EQ(rename(a.c_str(), b.c_str()), EEXIST);
    EXPECT_EQ(test::read_file(a), "A");
    EXPECT_EQ(test::read_file(b), "B");

    EXPECT_EQ(rename(a.c_str(), c.c_str()), 0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(test::read_file(c), "A");
    EXPECT_EQ(rename((dir / "gone").c_str(), (dir / "d").c_str()), ENOENT);
  }
}

TEST(ExclusiveRename, ReportsAnotherFileSystem) {
  TempDir dir;
  test::write_file(dir / "a", "A");
  // /dev/shm is normally a tmpfs mount, so a different file system from the temporary folder; the
  // process id keeps parallel runs apart.
  const fs::path shm = "/dev/shm/qm-rename-" + std::to_string(::getpid());
  EXPECT_EQ(rename_noreplace((dir / "a").c_str(), shm.c_str()), EXDEV);
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(shm));
}

TEST(LockFile, OneOpenFileHoldsTheLockUntilClosed) {
  TempDir dir;
  const auto path = dir / "j.lock";
  EXPECT_EQ(open_locked(path.c_str(), /*create=*/false).error, ENOENT);

  LockedFile owner = open_locked(path.c_str(), /*create=*/true);
  ASSERT_EQ(owner.error, 0);
  ASSERT_TRUE(owner.fd.valid());
  // Without close-on-exec a program started by this process would inherit the descriptor and could
  // hold the lock after the owner closed its own.
  EXPECT_NE(::fcntl(owner.fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // A second open in the same process is refused too.
  LockedFile second = open_locked(path.c_str(), /*create=*/false);
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_FALSE(second.fd.valid());

  // Closing releases the lock but leaves the file in place, which is why the next open succeeds
  // without create.
  owner.fd.reset();
  LockedFile after = open_locked(path.c_str(), /*create=*/false);
  EXPECT_EQ(after.error, 0);
}

TEST(Sync, FlushesFilesAndFolders) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(full_sync(fd.get()), 0);
  EXPECT_EQ(sync_directory(dir.path().c_str()), 0);
  EXPECT_EQ(sync_directory((dir / "f").c_str()), ENOTDIR);
  EXPECT_EQ(sync_directory((dir / "missing").c_str()), ENOENT);
}

}  // namespace
}  // namespace qm
