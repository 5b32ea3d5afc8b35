/*
 * Checks the operations that write, move and date files, using real files and the values they
 * leave behind. Each test registers its own folders as allowed roots first, since a path outside
 * them is refused. Moves are tried both within one file system and between a disk folder and
 * ShmDir, where a plain rename cannot work and the bytes have to be copied. Failures are staged
 * with a file size limit, occupied names and folders in the way, and then both source and
 * destination are inspected.
 */
#include "fs/file_moves.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file_stat.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

using test::names_in;

// A folder on /dev/shm (tmpfs), another file system than the work disk.
class ShmDir {
 public:
  // mkdtemp replaces the X characters in the buffer it is given, so path_ is taken from tmpl only
  // after the call. If it fails, the constructor throws and the destructor does not run.
  ShmDir() {
    std::string tmpl = "/dev/shm/qm-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ShmDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(WriteFileAtomic, ReplacesInOneStepAndLeavesNoTemporary) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  const std::string path = dir.str() + "/manifest.json";
  ASSERT_TRUE(write_file_atomic(roots, path, "first").ok());
  ::chmod(path.c_str(), 0600);
  // The umask is fixed because 0644 must survive it; a stricter one inherited from the runner
  // would fail the check below. It belongs to the whole process, so it is put back right after the
  // call.
  const mode_t saved_umask = ::umask(022);
  ASSERT_TRUE(write_file_atomic(roots, path, "second").ok());
  ::umask(saved_umask);
  EXPECT_EQ(test::read_file(path), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest.json"});
  FileStat st;
  ASSERT_EQ(stat_file(path.c_str(), true, st), 0);
  EXPECT_EQ(st.permissions, 0644u) << "a new file, not the replaced one's bits";

  auto outside = write_file_atomic(roots, "/etc/qm-never", "x");
  EXPECT_EQ(outside.error().code, ErrorCode::access_denied);
}

TEST(WriteFileAtomic, FailureKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  const std::string path = dir.str() + "/data.bin";
  test::write_file(path, "old");

  // The write itself fails: the file size limit stops it with EFBIG.
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process. It has to be ignored before the limit drops, so that the
  // write returns EFBIG instead, and its handler comes back only after the limit is lifted.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, which is what allows an unprivileged
  // process to raise the soft one again.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The status is kept and checked later: a failing ASSERT here would return early and leave the
  // small limit in force for later tests.
  Status big = write_file_atomic(roots, path, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, ErrorCode::io);
  // The message starts with the path the caller gave, not with the temporary's name.
  EXPECT_EQ(big.error().message.rfind(path + ": ", 0), 0u);

  // The rename fails: a folder stands at the target.
  fs::create_directory(dir / "folder");
  test::write_file(dir / "folder/inner", "i");
  EXPECT_EQ(write_file_atomic(roots, dir.str() + "/folder", "x").error().code, ErrorCode::io);

  EXPECT_EQ(test::read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data.bin", "folder"}));
}

TEST(MoveFile, WithinOneFileSystemNeverOverwrites) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  test::write_file(dir / "a", "A");
  test::write_file(dir / "b", "B");
  // A plain rename would silently replace b, so the move has to refuse an occupied destination in
  // the same step that renames.
  EXPECT_TRUE(move_file(roots, dir.str() + "/a", dir.str() + "/b").is_errno(EEXIST));
  EXPECT_EQ(test::read_file(dir / "a"), "A");
  EXPECT_EQ(test::read_file(dir / "b"), "B");
  EXPECT_TRUE(move_file(roots, dir.str() + "/a", dir.str() + "/c").ok());
  EXPECT_EQ(test::read_file(dir / "c"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(MoveFile, AcrossFileSystemsCopiesBytesModeAndModificationTime) {
  TempDir disk;
  ShmDir shm;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, disk.str()).ok());
  ASSERT_TRUE(add_allowed_root(roots, shm.str()).ok());

  std::string bytes;
  // The bytes step by 7 and wrap at 256, so every byte value occurs, NUL included. With 4096-byte
  // blocks, 30000 bytes make seven full ones and 1328 bytes over.
  for (int i = 0; i < 30000; ++i) bytes += static_cast<char>(i * 7);  // several blocks, uneven end
  const std::string src = disk.str() + "/photo.jpg";
  test::write_file(src, bytes);
  ::chmod(src.c_str(), 0640);
  // The second member is nonzero, so a copy that kept only the first would fail the comparison
  // with st.modified.
  const FileTime when{1'500'000'000, 250'000'000};
  ASSERT_TRUE(copy_file_dates(roots, src, when, std::nullopt).ok());

  // With this umask, creating the copy with mode 0640 alone would give 0600. The expected 0640
  // therefore needs the bits to be set after creation.
  const mode_t saved_umask = ::umask(077);  // the copy's bits must come from the source
  MoveResult moved = move_file(roots, src, shm.str() + "/photo.jpg");
  ::umask(saved_umask);
  ASSERT_TRUE(moved.ok()) << moved.text;
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(test::read_file(shm.str() + "/photo.jpg"), bytes);
  FileStat st;
  ASSERT_EQ(stat_file((shm.str() + "/photo.jpg").c_str(), true, st), 0);
  EXPECT_EQ(st.permissions, 0640u);
  EXPECT_EQ(st.modified, when);

  // Back onto an existing file on the disk: nothing moves, nothing is removed.
  test::write_file(disk.str() + "/photo.jpg", "someone else's");
  MoveResult refused = move_file(roots, shm.str() + "/photo.jpg", disk.str() + "/photo.jpg");
  // The copying path must refuse an existing destination just as the renaming path does, and the
  // source must stay because nothing was copied.
  EXPECT_TRUE(refused.is_errno(EEXIST));
  EXPECT_EQ(test::read_file(disk.str() + "/photo.jpg"), "someone else's");
  EXPECT_EQ(test::read_file(shm.str() + "/photo.jpg"), bytes);

  // A copy that fails (a folder cannot be read as a file) leaves no partial destination.
  fs::create_directories(shm.str() + "/folder");
  MoveResult failed = move_file(roots, shm.str() + "/folder", disk.str() + "/folder");
  EXPECT_TRUE(failed.is_errno(EISDIR));
  EXPECT_FALSE(fs::exists(disk.str() + "/folder"));
  EXPECT_TRUE(fs::is_directory(shm.str() + "/folder"));
}

TEST(CopyFileDates, SetsModificationTimeAndIgnoresCreation) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  const std::string f = dir.str() + "/f";
  test::write_file(f, "x");
  FileStat before;
  ASSERT_EQ(stat_file(f.c_str(), true, before), 0);

  const FileTime created{1'000'000'000, 0};
  // A missing modification time means leave it alone, and a creation time by itself still counts
  // as success.
  ASSERT_TRUE(copy_file_dates(roots, f, std::nullopt, created).ok());
  FileStat same;
  ASSERT_EQ(stat_file(f.c_str(), true, same), 0);
  EXPECT_EQ(same.modified, before.modified);

  const FileTime modified{1'234'567'890, 5};
  ASSERT_TRUE(copy_file_dates(roots, f, modified, created).ok());
  FileStat after;
  ASSERT_EQ(stat_file(f.c_str(), true, after), 0);
  EXPECT_EQ(after.modified, modified);

  auto missing = copy_file_dates(roots, dir.str() + "/missing", modified, std::nullopt);
  EXPECT_EQ(missing.error().message.rfind(dir.str() + "/missing: ", 0), 0u);
  // sync_folder reports nothing, so these calls show only that it returns for a folder, a plain
  // file and a path outside the roots.
  sync_folder(roots, dir.str());             // quietly does its work
  sync_folder(roots, dir.str() + "/f");      // and ignores every failure
  sync_folder(roots, "/etc");
}

TEST(NameTaken, ReservedTriedExistingAndUncheckableNamesAreTaken) {
  TempDir dir;
  auto roots = std::make_shared<AllowedRoots>();
  ASSERT_TRUE(add_allowed_root(*roots, dir.str()).ok());
  test::write_file(dir / "exists.jpg", "x");
  // An existence check that follows links would call this name free, although the link itself
  // occupies it.
  fs::create_symlink(dir / "gone", dir / "dangling.jpg");
  const fs::path original = dir / "photo.jpg";
  // The context holds the reserved original, the names already tried as plain strings, and the
  // roots needed to look at the disk.
  TakenContext ctx{original, {(dir / "tried.jpg").string()}, roots};

  struct Case { fs::path candidate; bool taken; };
  const Case cases[] = {
      {original, true},                 // reserved, even though nothing is there
      {dir / "PHOTO.jpg", false},       // case matters on Linux
      {dir / "tried.jpg", true},
      {dir / "Tried.jpg", false},
      {dir / "exists.jpg", true},
      {dir / "dangling.jpg", true},
      {dir / "free.jpg", false},
      {"/etc/outside.jpg", true},       // the test cannot be made
  };
  for (const auto& c : cases) EXPECT_EQ(name_taken(ctx, c.candidate), c.taken) << c.candidate;
}

}  // namespace
}  // namespace qm
