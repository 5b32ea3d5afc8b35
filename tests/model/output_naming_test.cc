/*
 * Checks how output file names are formed. output_path_for picks a folder and a base name from the
 * item and the recipe, and free_output_name then numbers that name until the taken test answers
 * false. The taken test is injected, so the cases run on made-up paths with a set or a lambda in
 * place of the disk. Failures come back as error values, and their exact text is compared too.
 */
#include "model/output_naming.h"

#include <set>

#include <gtest/gtest.h>

#include "support/item_fixtures.h"

namespace qm {
namespace {

using test::make_item;

// Taken when the candidate is in `names`.
TakenTest taken_in(std::set<std::string> names) {
  // The set is moved into the closure, so the returned test owns its names and outlives the
  // parameter. Paths match by exact string, including case.
  return [names = std::move(names)](const std::filesystem::path& p) {
    return names.count(p.string()) > 0;
  };
}

// The stem ends before the last dot, unless that dot is the first or last character:
// "archive.tar.gz" loses just ".gz", while ".profile" and "notes." stay whole.
TEST(OutputNaming, Stem) {
  EXPECT_EQ(name_stem("archive.tar.gz"), "archive.tar");
  EXPECT_EQ(name_stem(".profile"), ".profile");
  EXPECT_EQ(name_stem("notes."), "notes.");
  EXPECT_EQ(name_stem("README"), "README");
  EXPECT_EQ(name_stem("a.b"), "a");
}

// In folder mode the suffix is added just when the target is the item's own folder, compared
// case-sensitively: "/p" gives photo-quill.jpg, "/P" keeps Photo.jpg. In rel_path, ".." and "."
// parts are dropped, not resolved, so "../x/./../photo.jpg" keeps its x. A leading slash is
// dropped too; joined as it stands, an absolute path would replace "/out".
TEST(OutputNaming, OutputPathTable) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> rel_path;
    OutputMode mode;
    std::optional<std::string> folder;
    std::string suffix;
    const char* ext;
    bool same_format;
    std::set<std::string> taken;
    const char* expected;
  } cases[] = {
      {"replace same format ignores taken", "/p/photo.jpg", {}, OutputMode::replace, {}, "-quill",
       "jpg", true, {"/p/photo.jpg"}, "/p/photo.jpg"},
      {"replace converted next to existing", "/p/photo.png", {}, OutputMode::replace, {}, "-quill",
       "jpg", false, {"/p/photo.jpg"}, "/p/photo 2.jpg"},
      {"beside", "/p/photo.jpg", {}, OutputMode::beside, {}, "-quill", "jpg", true, {},
       "/p/photo-quill.jpg"},
      {"beside taken", "/p/photo.jpg", {}, OutputMode::beside, {}, "-quill", "jpg", true,
       {"/p/photo-quill.jpg"}, "/p/photo-quill 2.jpg"},
      {"beside empty suffix", "/p/photo.jpg", {}, OutputMode::beside, {}, "", "jpg", true,
       {"/p/photo.jpg"}, "/p/photo 2.jpg"},
      {"folder is own folder", "/p/photo.jpg", {}, OutputMode::folder, "/p", "-quill", "jpg", true,
       {"/p/photo.jpg"}, "/p/photo-quill.jpg"},
      {"folder mirrors relPath", "/in/holiday/day1/photo.jpg", "holiday/day1/photo.jpg",
       OutputMode::folder, "/out", "-quill", "jpg", true, {}, "/out/holiday/day1/photo.jpg"},
      {"folder drops dot-dot", "/in/x/photo.jpg", "../x/./../photo.jpg", OutputMode::folder,
       "/out", "-quill", "jpg", true, {}, "/out/x/photo.jpg"},
      {"folder from the root folder", "/a/photo.jpg", "/a/photo.jpg", OutputMode::folder, "/out",
       "-quill", "jpg", true, {}, "/out/a/photo.jpg"},
      {"folder differs only in case", "/p/Photo.jpg", {}, OutputMode::folder, "/P", "-quill", "jpg",
       true, {}, "/P/Photo.jpg"},
      {"no extension", "/p/README", {}, OutputMode::beside, {}, "", "", true,
       {"/p/README", "/p/README 2"}, "/p/README 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item = make_item(c.path, FileFormat::jpeg);
    item.rel_path = c.rel_path;
    OutputRecipe output;
    output.mode = c.mode;
    output.folder = c.folder;
    output.suffix = c.suffix;
    auto path = output_path_for(item, output, c.ext, c.same_format, taken_in(c.taken));
    // Must stop here on an error, since the next line dereferences the result.
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(path->string(), c.expected);
  }
}

TEST(OutputNaming, FolderModeWithoutFolder) {
  OutputRecipe output;
  output.mode = OutputMode::folder;
  auto path = output_path_for(make_item("/p/a.jpg", FileFormat::jpeg), output, "jpg", true,
                              taken_in({}));
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), core_error(ErrorCode::invalid_recipe, "output.folder is required"));
}

TEST(OutputNaming, ExhaustionAndCallOrder) {
  int calls = 0;
  auto all_taken = [&](const std::filesystem::path&) { ++calls; return true; };
  auto path = free_output_name("/p", "photo", "jpg", all_taken);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), core_error(ErrorCode::name_exhausted, "no free name for photo.jpg in /p"));
  // The plain name plus the numbers 2 to 9999 make 9999 questions. Checked before the next call,
  // which raises the same counter.
  EXPECT_EQ(calls, 9999);

  auto no_ext = free_output_name("/p", "README", "", all_taken);
  ASSERT_FALSE(no_ext.ok());
  EXPECT_EQ(no_ext.error().message, "no free name for README. in /p");

  // The last number is still tried; nothing is asked after a free answer.
  std::vector<std::string> asked;
  auto last_free = [&](const std::filesystem::path& p) {
    asked.push_back(p.filename().string());
    return p.filename() != "photo 9999.jpg";
  };
  auto found = free_output_name("/p", "photo", "jpg", last_free);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->string(), "/p/photo 9999.jpg");
  EXPECT_EQ(asked.size(), 9999u);
  EXPECT_EQ(asked.front(), "photo.jpg");
  // Numbering starts at 2, so "photo 1.jpg" is not asked for.
  EXPECT_EQ(asked[1], "photo 2.jpg");
}

}  // namespace
}  // namespace qm
