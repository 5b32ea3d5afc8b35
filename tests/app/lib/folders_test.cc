/*
 * Checks how the application chooses its data, cache, settings and window-state locations, how
 * many days of backups it keeps, which command-line arguments count as paths, and when painting
 * falls back to the processor. The folder tests pass in a lookup built by env_of instead of
 * setting real variables, so their results don't depend on the shell that runs them. The painting
 * test does change the process environment, and puts the earlier value back at its end. Tests that
 * need files build them in a TempDir of their own.
 */
#include "lib/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "lib/startup.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

// The returned function holds its own copy of the map, so it outlives the argument. An absent name
// gives nullopt while a name set to "" gives an empty string, which lets the tests show that both
// lead to the same default.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With QUILLMARK_DATA_DIR set, everything sits under that one folder: "/x/d" gives "/x/d/cache"
// and a window-state file without a leading dot. Otherwise the data and cache folders are chosen
// separately, each ending in the application id, and the window-state file is hidden. An empty
// override counts as unset.
TEST(Folders, ChoiceByEnvironment) {
  auto home = [] { return std::string("/home/u"); };
  struct Case {
    std::map<std::string, std::string> env;
    std::string data, cache, settings, window_state;
  } cases[] = {
      {{{"QUILLMARK_DATA_DIR", "/x/d"}}, "/x/d", "/x/d/cache", "/x/d/settings.json",
       "/x/d/window-state.json"},
      {{{"QUILLMARK_DATA_DIR", ""}}, "/home/u/.local/share/app.quillmark.desktop",
       "/home/u/.cache/app.quillmark.desktop",
       "/home/u/.local/share/app.quillmark.desktop/settings.json",
       "/home/u/.local/share/app.quillmark.desktop/.window-state.json"},
      {{{"XDG_DATA_HOME", "/xd"}, {"XDG_CACHE_HOME", "/xc"}}, "/xd/app.quillmark.desktop",
       "/xc/app.quillmark.desktop", "/xd/app.quillmark.desktop/settings.json",
       "/xd/app.quillmark.desktop/.window-state.json"},
      // A relative XDG value is not a base folder.
      {{{"XDG_DATA_HOME", "rel"}}, "/home/u/.local/share/app.quillmark.desktop",
       "/home/u/.cache/app.quillmark.desktop",
       "/home/u/.local/share/app.quillmark.desktop/settings.json",
       "/home/u/.local/share/app.quillmark.desktop/.window-state.json"},
  };
  for (const auto& c : cases) {
    AppFolders f = choose_folders(env_of(c.env), home);
    EXPECT_EQ(f.data, c.data);
    EXPECT_EQ(f.cache, c.cache);
    EXPECT_EQ(settings_file(f), c.settings);
    EXPECT_EQ(window_state_file(f), c.window_state);
  }
}

TEST(Folders, HomeWithoutHomeVariableComesFromPasswordDatabase) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_folder(env_of({})), pw->pw_dir);
  EXPECT_EQ(home_folder(env_of({{"HOME", ""}})), pw->pw_dir);
  EXPECT_EQ(home_folder(env_of({{"HOME", "/h"}})), "/h");
  // rfind with position 0 can only match at the start, so a result of 0 would mean the home folder
  // begins with "/tmp". This holds only for an account whose own home is elsewhere.
  EXPECT_NE(home_folder(env_of({})).rfind("/tmp", 0), 0u);
}

// Anything but the integers 1 and 30 gives 7, including 30.0 and "30", which have the right value
// but the wrong JSON type. A "settings" that is a number, or a root that is an array, must also
// give 7 rather than throw.
TEST(Retention, OnlyWholeOneOrThirty) {
  using nlohmann::json;
  struct Case {
    const char* text;
    int days;
  } cases[] = {
      {R"({"settings":{"backupDays":1}})", 1},   {R"({"settings":{"backupDays":30}})", 30},
      {R"({"settings":{"backupDays":7}})", 7},   {R"({"settings":{"backupDays":14}})", 7},
      {R"({"settings":{"backupDays":30.0}})", 7}, {R"({"settings":{"backupDays":"30"}})", 7},
      {R"({"settings":{"backupDays":-1}})", 7},  {R"({"settings":{"backupDays":0}})", 7},
      {R"({"settings":{}})", 7},                 {R"({"settings":30})", 7},
      {R"({})", 7},                              {R"([1])", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(retention_days(json::parse(c.text)), c.days) << c.text;

  test::TempDir dir;
  EXPECT_EQ(retention_from_file((dir / "missing.json").string()), 7);
  // The two closing braces are missing, so the 30 is readable in the text but the file doesn't
  // parse, and the default applies.
  test::write_file(dir / "bad.json", "{\"settings\":{\"backupDays\":30");
  EXPECT_EQ(retention_from_file((dir / "bad.json").string()), 7);
  test::write_file(dir / "good.json", R"({"settings":{"backupDays":30,"theme":"dark"}})");
  EXPECT_EQ(retention_from_file((dir / "good.json").string()), 30);
}

TEST(CommandLine, KeepsExistingAbsolutePathsInOrder) {
  test::TempDir dir;
  test::write_file(dir / "a.jpg", "x");
  std::filesystem::create_directory(dir / "folder");
  std::string a = (dir / "a.jpg").string(), folder = (dir / "folder").string();
  std::string missing = (dir / "missing.png").string();
  // The bytes ff and fe never occur in UTF-8. The file is really created, so its path is refused
  // for its encoding and not because nothing is there.
  std::string bad_utf8 = dir.str() + "/\xff\xfe";
  test::write_file(bad_utf8, "x");
  std::vector<std::string> args = {"relative.png", missing, a, "", "--automation", bad_utf8, folder, "/"};
  std::vector<std::string> kept;
  for (const auto& arg : args)
    if (is_command_line_path(arg)) kept.push_back(arg);
  EXPECT_EQ(kept, (std::vector<std::string>{a, folder, "/"}));
}

TEST(RenderNode, OnlyARenderEntryCounts) {
  test::TempDir dir;
  EXPECT_FALSE(has_render_node((dir / "missing").string()));
  std::filesystem::create_directory(dir / "dri");
  const std::string dri = (dir / "dri").string();
  EXPECT_FALSE(has_render_node(dri));
  // A card entry alone is not enough; the answer changes only once renderD128 appears beside it.
  test::write_file(dir / "dri" / "card0", "");
  EXPECT_FALSE(has_render_node(dri));
  test::write_file(dir / "dri" / "renderD128", "");
  EXPECT_TRUE(has_render_node(dri));
}

TEST(RenderNode, PaintsWithTheProcessorOnlyWithoutOneAndUnlessTheUserChose) {
  constexpr const char* kName = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  const char* was = std::getenv(kName);
  // Copied because later setenv and unsetenv calls may invalidate the pointer from getenv. After
  // the loop, `was` only tells whether the variable had been set.
  const std::string saved = was ? was : "";
  test::TempDir dir;
  std::filesystem::create_directory(dir / "dri");
  const std::string dri = (dir / "dri").string();
  struct Case {
    const char* name;
    bool render_node;
    const char* before;  // nullptr: unset
    const char* after;
  };
  // The order matters: the GPU case creates renderD128 in the shared folder and nothing removes
  // it, so the cases without a GPU must run first.
  for (const Case& c : {Case{"no GPU", false, nullptr, "1"}, Case{"no GPU, the user's choice", false, "0", "0"},
                        Case{"a GPU", true, nullptr, nullptr}}) {
    if (c.render_node) test::write_file(dir / "dri" / "renderD128", "");
    if (c.before) setenv(kName, c.before, 1);
    else unsetenv(kName);
    paint_with_processor_without_gpu(dri);
    const char* now = std::getenv(kName);
    if (c.after) {
      ASSERT_NE(now, nullptr) << c.name;
      EXPECT_STREQ(now, c.after) << c.name;
    } else {
      EXPECT_EQ(now, nullptr) << c.name;
    }
  }
  if (was) setenv(kName, saved.c_str(), 1);
  else unsetenv(kName);
}

TEST(CommandLine, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"));
  // In order: an overlong form of "/", the surrogate U+D800, a three-byte sequence cut after two
  // bytes, U+110000 (one past the last code point), and a continuation byte with no lead.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace qm::app
