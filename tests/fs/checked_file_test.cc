/*
 * Checks that CheckedFile and CheckedFolder open only what lies under the allowed roots, and that
 * an opened file stays bound to what was checked. The fixture supplies f.in, which is allowed,
 * f.out, which is not, and f.roots. CheckedFile::open takes a full path and reports a CoreError.
 * CheckedFile::open_in takes a name inside an already opened CheckedFolder and gives just success
 * or nothing, leaving the caller to fall back on open.
 */
#include "fs/checked_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fs/done_marker_attr.h"
#include "platform/xattr.h"
#include "support/in_out_folders.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

using Fixture = test::InOutFolders;

TEST(CheckedFile, RefusesWhatLiesOutsideTheRootsWordedLikeTheGuardedCalls) {
  Fixture f;
  test::write_file(f.out + "/secret", "s");
  fs::create_symlink(f.out + "/secret", f.in + "/to_secret");
  fs::create_directory_symlink(f.out, f.in + "/to_out");
  struct Case {
    std::string path;
    CoreError want;
  };
  // The outside file gets the same wording whether it exists or not, while a missing file inside
  // gets the system's text. The NUL case passes a length of 4, because a plain literal would end
  // at the NUL and name "/a" instead.
  const Case cases[] = {
      {f.in + "/to_secret", core_error(ErrorCode::access_denied, f.in + "/to_secret is outside the allowed folders")},
      {f.in + "/to_out/secret", core_error(ErrorCode::access_denied, f.in + "/to_out/secret is outside the allowed folders")},
      {f.out + "/secret", core_error(ErrorCode::access_denied, f.out + "/secret is outside the allowed folders")},
      {f.out + "/missing", core_error(ErrorCode::access_denied, f.out + "/missing is outside the allowed folders")},
      {"relative", core_error(ErrorCode::access_denied, "relative is not an absolute path")},
      {f.in + "/missing", core_error(ErrorCode::io, f.in + "/missing: No such file or directory")},
      {f.in + std::string("/a\0b", 4), core_error(ErrorCode::io, f.in + std::string("/a\0b", 4) + " contains a NUL byte")},
  };
  for (const Case& c : cases) {
    auto file = CheckedFile::open(f.roots, c.path);
    ASSERT_FALSE(file.ok()) << c.path;
    EXPECT_EQ(file.error(), c.want);
  }
  // A link that stays inside the roots is followed.
  test::write_file(f.in + "/target", "inside");
  fs::create_symlink(f.in + "/target", f.in + "/link");
  auto linked = CheckedFile::open(f.roots, f.in + "/link");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked->read_head(100), "inside");
  // path() keeps the caller's spelling, not the target the link resolved to.
  EXPECT_EQ(linked->path(), f.in + "/link");
}

TEST(CheckedFile, ReadsTheOpenedFileAfterItsNameWasSwapped) {
  Fixture f;
  const std::string p = f.in + "/photo.jpg";
  test::write_file(p, "original bytes");
  // The attribute goes on before the swaps, so it belongs to the original file and to neither of
  // its successors at this name.
  ASSERT_EQ(set_xattr(p.c_str(), kDoneMarkerAttr, "mark"), 0);
  auto file = CheckedFile::open(f.roots, p);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->metadata().size, 14u);

  // The name now leads elsewhere: a new file, then a link to an outside file.
  fs::rename(p, f.in + "/moved.jpg");
  test::write_file(p, "another file");
  // The limit is far above the 14 bytes, so the whole file comes back; a limit of 8 below cuts it
  // to "original".
  EXPECT_EQ(*file->read_head(1 << 20), "original bytes");
  fs::remove(p);
  test::write_file(f.out + "/secret", "secret");
  fs::create_symlink(f.out + "/secret", p);
  EXPECT_EQ(*file->read_head(8), "original");
  char tail[5] = {};
  // Offset 9 plus 5 bytes ends exactly at 14 and succeeds. Offset 10 would need a 15th byte, and a
  // partial read counts as failure.
  EXPECT_TRUE(file->read_exact_at(9, tail, 5));
  EXPECT_EQ(std::string(tail, 5), "bytes");
  EXPECT_FALSE(file->read_exact_at(10, tail, 5));  // past the end
  EXPECT_EQ(file->xattr(kDoneMarkerAttr)->value_or(""), "mark");
}

TEST(CheckedFile, FoldersAnswerTheirMetadataButNoReads) {
  Fixture f;
  fs::create_directories(f.in + "/sub");
  auto folder = CheckedFile::open(f.roots, f.in + "/sub");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->metadata().type, FileType::kDirectory);
  // A folder has no descriptor to read through, yet its metadata is still available.
  EXPECT_EQ(folder->fd(), -1);
  EXPECT_EQ(folder->read_head(10).error(), core_error(ErrorCode::io, f.in + "/sub: Is a directory"));
}

TEST(CheckedFolder, OpensOnlyRegularFilesRightInsideIt) {
  Fixture f;
  test::write_file(f.in + "/photo.jpg", "jpeg bytes");
  test::write_file(f.out + "/secret", "s");
  fs::create_symlink(f.out + "/secret", f.in + "/to_secret");
  fs::create_symlink(f.in + "/photo.jpg", f.in + "/to_photo");
  fs::create_directories(f.in + "/sub");
  test::write_file(f.in + "/sub/deep", "d");
  // A plain blocking open of a pipe for reading waits for a writer, and none comes here, so
  // open_in must turn the pipe down without waiting.
  ASSERT_EQ(::mkfifo((f.in + "/pipe").c_str(), 0600), 0);

  auto outside = CheckedFolder::open(f.roots, f.out);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(),
            core_error(ErrorCode::access_denied, f.out + " is outside the allowed folders"));
  auto folder = CheckedFolder::open(f.roots, f.in);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->path(), f.in);

  auto quick = CheckedFile::open_in(*folder, "photo.jpg", f.in + "/photo.jpg");
  auto slow = CheckedFile::open(f.roots, f.in + "/photo.jpg");
  ASSERT_TRUE(quick && slow.ok());
  EXPECT_EQ(quick->path(), f.in + "/photo.jpg");
  // Equal identities show that the short way through the folder reached the same file as the full
  // path check.
  EXPECT_EQ(quick->identity(), slow->identity());
  EXPECT_EQ(quick->metadata().size, 10u);
  EXPECT_EQ(*quick->read_head(100), "jpeg bytes");
  // Links (even inside), folders, pipes, deeper or missing names: the caller takes open().
  for (const char* name : {"to_secret", "to_photo", "sub", "pipe", "sub/deep", "missing", "..",
                           ".", ""})
    EXPECT_FALSE(CheckedFile::open_in(*folder, name, f.in + "/" + name)) << name;
}

}  // namespace
}  // namespace qm
