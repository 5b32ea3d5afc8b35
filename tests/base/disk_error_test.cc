/*
 * Checks how a failed write or folder creation turns an errno into an error for the user. A full
 * or unwritable disk gives a message naming a folder, which is_disk_error then recognises; other
 * errnos keep the plain io error of the path.
 */
#include "base/disk_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(DiskError, FullAndNotWritableNameTheFolderOtherErrorsStayAsTheyWere) {
  struct Case {
    int errnum;
    const char* message;  // nullptr: io_core_error of the path
  } cases[] = {
      {ENOSPC, "The disk holding /in/photos is full"},
      {EDQUOT, "The disk holding /in/photos is full"},
      {EROFS, "The folder /in/photos is not writable"},
      {EACCES, "The folder /in/photos is not writable"},
      {EIO, nullptr},
      {ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.errnum));
    // The message names the parent folder, not the temporary file, whose name would mean little to
    // a user.
    const CoreError e = write_core_error("/in/photos/.a.jpg.quillmark-1a2b.tmp", c.errnum);
    EXPECT_EQ(e.code, ErrorCode::io);
    if (c.message) {
      EXPECT_EQ(e.message, c.message);
      EXPECT_TRUE(is_disk_error(e));
    } else {
      EXPECT_EQ(e, io_core_error("/in/photos/.a.jpg.quillmark-1a2b.tmp", c.errnum));
      EXPECT_FALSE(is_disk_error(e));
    }
  }
  // The parent of a top-level file is /, not an empty name.
  EXPECT_EQ(write_core_error("/top.jpg", ENOSPC).message, "The disk holding / is full");
  // The right words under another error code are not a disk error.
  EXPECT_FALSE(is_disk_error(core_error(ErrorCode::engine_failed, "The disk holding / is full")));
}

TEST(DiskError, AFolderThatCannotBeMadeNamesItsDeepestExistingAncestor) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  // Only data exists, so the search climbs past scratch and cache to reach it.
  const std::string wanted = (dir / "data" / "cache" / "scratch").string();
  EXPECT_EQ(make_folder_error(wanted, EROFS).message,
            "The folder " + (dir / "data").string() + " is not writable");
  EXPECT_EQ(make_folder_error(wanted, ENOSPC).message,
            "The disk holding " + (dir / "data").string() + " is full");
  EXPECT_EQ(make_folder_error(wanted, ENOTDIR), io_core_error(wanted, ENOTDIR));
}

}  // namespace
}  // namespace qm
