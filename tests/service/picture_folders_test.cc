/*
 * Checks that a core names its preview and frames folders after its own journal file, that
 * housekeeping deletes the folders of ended processes and spares those of running ones, and that
 * the exit reset leaves a neighbour's alone.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/pictures_fixtures.h"
#include "service/housekeeping.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(PictureFolders, EachProcessKeepsItsOwnAndHousekeepingTakesOnlyEndedOnes) {
  test::TempDir dir;
  auto core = test::make_core(dir);
  ASSERT_TRUE(core);
  PictureState& p = *core->pictures;
  EXPECT_EQ(p.preview_folder.parent_path(), p.preview_root);
  EXPECT_EQ(p.preview_folder.filename(), core->journal->file_path().stem());
  EXPECT_EQ(p.frames_folder.filename(), core->journal->file_path().stem());

  // The folder names begin with a pid. The test's own is surely running, while 2147483000 lies
  // above any pid Linux gives out, so no process can have it.
  const std::string alive = std::to_string(::getpid()) + "-0000beef";
  const std::string ended = "2147483000-0000dead";
  for (const fs::path& root : {p.preview_root, p.frames_root}) {
    test::write_file(root / alive / "a.png", "x");
    test::write_file(root / ended / "b.png", "x");
  }
  test::write_file(p.preview_folder / "own.png", "x");
  clean_picture_folders(*core);
  for (const fs::path& root : {p.preview_root, p.frames_root}) {
    EXPECT_TRUE(fs::exists(root / alive / "a.png"));
    EXPECT_FALSE(fs::exists(root / ended));
  }
  EXPECT_TRUE(fs::exists(p.preview_folder));

  // The exit reset removes this process's folders and leaves the live neighbour's.
  reset_picture_state(p, *core->roots);
  EXPECT_FALSE(fs::exists(p.preview_folder));
  EXPECT_TRUE(fs::exists(p.preview_root / alive));
}

}  // namespace
}  // namespace qm
