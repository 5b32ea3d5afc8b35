/*
 * Checks how dropped files and dialog answers turn into local paths. Input that can't be used,
 * such as remote hosts, bad escapes or broken JSON, must give an empty list and not an error.
 */
#include "lib/drop_paths.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm::app {
namespace {

TEST(DropPaths, FileUrisBecomeLocalPaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  // Escapes decode to raw bytes, so %E4%B8%AD becomes the three bytes of one UTF-8 character.
  const Case cases[] = {
      {"file:///home/a/b.jpg\r\nfile:///home/a/c%20d.png\r\n", {"/home/a/b.jpg", "/home/a/c d.png"}},
      {"# comment\nfile://localhost/x/%E4%B8%AD.jpg\n", {"/x/\xE4\xB8\xAD.jpg"}},
      {"FILE:///Up.JPG", {"/Up.JPG"}},
      {"file:/short/form.txt\n", {"/short/form.txt"}},
      {"https://example.com/a.jpg\nfile://server/share/a.jpg\nfile:relative\n", {}},
      {"file:///bad%zz\nfile:///nul%00x\nfile:///end%2\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(file_paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(DropPaths, DragEventShape) {
  EXPECT_EQ(drag_event("drop", {"/a", "/b"}), nlohmann::json::parse(R"({"type":"drop","paths":["/a","/b"]})"));
}

TEST(DropPaths, ScriptedDialogAnswer) {
  test::TempDir dir;
  const std::string file = (dir.path() / "answer.json").string();
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  };
  // One bad entry voids the whole answer: "/a" followed by 3 gives no paths, not just "/a".
  const Case cases[] = {
      {R"(["/a/b", "/c"])", {"/a/b", "/c"}},
      {"[]", {}},
      {R"(["relative"])", {}},
      {R"(["/a", 3])", {}},
      {"{not json", {}},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read.
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(scripted_dialog_answer(file), c.paths) << c.text;
  }
  EXPECT_TRUE(scripted_dialog_answer((dir.path() / "missing.json").string()).empty());
}

}  // namespace
}  // namespace qm::app
