/*
 * Checks where locate_tool finds a program and how engine_locator_new fills a locator from the
 * environment. The lookup tests fill temporary folders with small scripts, build an EngineLocator
 * by hand and compare the found path, or the list of places tried. The environment test sets
 * process variables before it asks for a new locator.
 */
#include "tools/engine_locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_tool;

// Locators and expected names use this same value, so the tests hold on whatever host they run.
const std::string kTriple = host_target_triple();

TEST(LocateTool, EnginesFolderCandidates) {
  struct Case {
    const char* what;
    void (*setup)(const fs::path& dir);
    // "triple" is a marker, not a file name: the suffixed name is known only at run time, so the
    // check below builds it from kTriple.
    const char* want;  // file name inside the folder, or "" for not found
  };
  const Case cases[] = {
      {"plain name", [](const fs::path& d) { write_tool(d, "ffmpeg", "exit 0"); }, "ffmpeg"},
      {"triple-suffixed name only",
       [](const fs::path& d) { write_tool(d, "ffmpeg-" + kTriple, "exit 0"); }, "triple"},
      {"plain name wins over the suffixed one",
       [](const fs::path& d) {
         write_tool(d, "ffmpeg", "exit 0");
         write_tool(d, "ffmpeg-" + kTriple, "exit 0");
       },
       "ffmpeg"},
      {"no execute bit is skipped",
       [](const fs::path& d) {
         ::chmod(write_tool(d, "ffmpeg", "exit 0").c_str(), 0644);
         write_tool(d, "ffmpeg-" + kTriple, "exit 0");
       },
       "triple"},
      {"only a file without execute bit",
       [](const fs::path& d) { ::chmod(write_tool(d, "ffmpeg", "exit 0").c_str(), 0644); }, ""},
      {"a folder named like the tool",
       [](const fs::path& d) { fs::create_directory(d / "ffmpeg"); }, ""},
      {"a link to a program is followed",
       [](const fs::path& d) { fs::create_symlink("/bin/sh", d / "ffmpeg"); }, "ffmpeg"},
      {"a dangling link", [](const fs::path& d) { fs::create_symlink(d / "nope", d / "ffmpeg"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, beside;
    c.setup(dir.path());
    write_tool(beside.path(), "ffmpeg", "exit 0");  // never looked at with an engines folder
    // The beside folder is both the executable's folder and the search path. A fallback to either
    // would find its ffmpeg and break the cases that expect nothing.
    EngineLocator loc{kTriple, dir.path(), beside.path(), {beside.path()}};
    auto r = locate_tool(loc, "ffmpeg");
    const std::string want = c.want;
    if (want.empty()) {
      ASSERT_FALSE(r.ok());
      // Both candidates are listed, plain name first, even where one exists but cannot be run.
      EXPECT_EQ(fmt_run_error(r.error()), "engine `ffmpeg` not found (looked in: " +
                                              dir.str() + "/ffmpeg, " + dir.str() +
                                              "/ffmpeg-" + kTriple + ")");
      EXPECT_EQ(run_error_to_core_error(r.error()).code, ErrorCode::engine_missing);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), dir.path() / (want == "triple" ? "ffmpeg-" + kTriple : want));
    }
  }
}

TEST(LocateTool, WithoutEnginesFolderLooksBesideTheExecutableThenOnPath) {
  TempDir exe, path_a, path_b;
  write_tool(path_b.path(), "gifsicle", "exit 0");
  // Only path_b holds the tool at first, so the search has to pass the executable's folder and
  // path_a.
  EngineLocator loc{kTriple, std::nullopt, exe.path(), {path_a.path(), path_b.path()}};
  auto found = locate_tool(loc, "gifsicle");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), path_b.path() / "gifsicle");

  // The same locator must now return this new copy, so a result kept from the first lookup would
  // fail here.
  write_tool(exe.path(), "gifsicle", "exit 0");
  EXPECT_EQ(locate_tool(loc, "gifsicle").value(), exe.path() / "gifsicle");

  auto missing = locate_tool(loc, "pngquant");
  ASSERT_FALSE(missing.ok());
  // Without an engines folder only the plain name is tried, with no suffixed variant.
  EXPECT_EQ(missing.error().tried,
            (std::vector<fs::path>{exe.path() / "pngquant", path_a.path() / "pngquant",
                                   path_b.path() / "pngquant"}));
}

TEST(LocateTool, NowhereToLook) {
  EngineLocator loc{kTriple, std::nullopt, std::nullopt, {}};
  auto r = locate_tool(loc, "ffmpeg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(run_error_to_core_error(r.error()),
            core_error(ErrorCode::engine_missing, "engine `ffmpeg` not found (looked in: nowhere)"));
}

TEST(EngineLocatorNew, ReadsTheEnvironment) {
  TempDir dir;
  ASSERT_EQ(::setenv("QUILLMARK_ENGINES_DIR", dir.str().c_str(), 1), 0);
  // Split at the colons this gives five entries: empty, relative/bin, /usr/local/bin, empty and
  // /usr/bin. Only the two absolute ones may remain, in their order.
  ASSERT_EQ(::setenv("PATH", ":relative/bin:/usr/local/bin::/usr/bin", 1), 0);
  EngineLocator loc = engine_locator_new();
  EXPECT_EQ(loc.target_triple, kTriple);
  EXPECT_EQ(loc.engines_dir, dir.path());
  ASSERT_TRUE(loc.exe_dir.has_value());
  // Finds the running test program by name, so this check depends on the binary being called
  // qm_tools_tests.
  EXPECT_TRUE(fs::exists(*loc.exe_dir / "qm_tools_tests"));
  // Empty and relative entries would mean the working folder.
  EXPECT_EQ(loc.search_path, (std::vector<fs::path>{"/usr/local/bin", "/usr/bin"}));

  // An empty value counts the same as an unset variable.
  ASSERT_EQ(::setenv("QUILLMARK_ENGINES_DIR", "", 1), 0);
  EXPECT_FALSE(engine_locator_new().engines_dir.has_value());
  ASSERT_EQ(::unsetenv("QUILLMARK_ENGINES_DIR"), 0);
  EXPECT_FALSE(engine_locator_new().engines_dir.has_value());
}

}  // namespace
}  // namespace qm
