/*
 * Checks how a folder is listed and which names count as packages. The listing holds one level
 * only, is sorted by raw bytes and describes links as themselves; a path outside the roots or one
 * that is no folder gives an error instead.
 */
#include "fs/walk.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using test::write_file;

TEST(Walk, PackageNames) {
  // Case is ignored and only the last extension counts, so "a.b.lproj" passes and "x.app.zip" does
  // not. Something must stand before the dot, which rules out ".app".
  const std::pair<const char*, bool> cases[] = {
      {"Foo.APP", true}, {"x.dsym", true},   {"Lib.photoslibrary", true}, {"a.b.lproj", true},
      {"app", false},    {".app", false},    {"x.", false},               {"x.apps", false},
      {"x.app.zip", false}, {"Key.key", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_package_name(name), expected) << name;
}

TEST(Walk, ListsEverythingSortedByBytesWithOwnTypes) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  for (const char* f : {"b.jpg", "B.jpg", ".hidden", "sub/x", "\xC3\xA9.jpg"})
    write_file(dir / f, "x");
  ASSERT_EQ(symlink("b.jpg", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);

  auto listing = walk_allowed_dir(roots, dir.str());
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  std::vector<std::string> names;
  for (const WalkEntry& e : *listing) names.push_back(e.name);
  // Bytes compare as unsigned: '.' is 0x2E, 'B' 0x42, 'b' 0x62 and the last name starts with 0xC3.
  // Signed characters would put that name first. "sub/x" is absent because the walk does not
  // descend.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B.jpg", "b.jpg", "dirlink", "link",
                                             "sub", "\xC3\xA9.jpg"}));
  // The indexes below rely on the order just checked: 2 is b.jpg, 3 is dirlink and 5 is sub.
  const WalkEntry& dirlink = (*listing)[3];
  EXPECT_TRUE(dirlink.is_symlink);
  EXPECT_FALSE(dirlink.is_dir);
  EXPECT_TRUE((*listing)[5].is_dir);
  EXPECT_TRUE((*listing)[2].is_file);
  EXPECT_EQ((*listing)[2].path, dir.path() / "b.jpg");
}

TEST(Walk, Failures) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, (dir / "in").string()).ok());
  write_file(dir / "in/file", "x");
  write_file(dir / "out/y", "x");

  auto outside = walk_allowed_dir(roots, (dir / "out").string());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().code, ErrorCode::access_denied);

  const std::string file = (dir / "in/file").string();
  auto not_folder = walk_allowed_dir(roots, file);
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().code, ErrorCode::io);
  EXPECT_EQ(not_folder.error().message.rfind(file + ": ", 0), 0u);
}

}  // namespace
}  // namespace qm
