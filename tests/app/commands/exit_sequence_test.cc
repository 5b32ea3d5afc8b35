/*
 * Tests what the app does at the edges of a run: undoing its work at exit, preparing its folders
 * at start and finding its install and resource folders. The exit test fills a real core's picture
 * state and a System over counting services, runs the sequence twice and checks that the second
 * run changes nothing. The folder tests lay out small trees in a temporary folder, and path
 * lookups are judged against those. The last test instead reads the tree that the build made,
 * found through QM_BUILD_DIR.
 */
#include "commands/exit_sequence.h"

#include <gtest/gtest.h>

#include "commands/core_handle.h"
#include "lib/blocking_pool.h"
#include "lib/folders.h"
#include "lib/install_folder.h"
#include "service/core.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Hands out a power assertion each time it is asked, so that there is one to give back, and counts
// the calls that undo things. Focus and bundle answers are fixed at false.
class CountingServices final : public SystemServices {
 public:
  std::optional<std::uint64_t> take_power_assertion() override { return 1; }
  void release_power_assertion(std::uint64_t) override { ++released; }
  // Adds 1 only when progress is switched off; a call that shows progress adds 0.
  void set_window_progress(bool on, unsigned) override { cleared += !on; }
  bool main_window_focused() override { return false; }
  bool running_from_app_bundle() override { return false; }
  void post_notification(const std::string&, const std::string&) override {}
  int released = 0, cleared = 0;
};

class NullSink final : public EventSink {
 public:
  void emit(CoreEvent) override {}
};

// A core whose data and cache folders are in `dir`, its events dropped.
Expected<SharedCore> core_in(const TempDir& dir) {
  CoreSetup cs;
  cs.data_folder = (dir / "data").string();
  cs.cache_folder = (dir / "data/cache").string();
  cs.sink = std::make_shared<NullSink>();
  return core_new(std::move(cs));
}

TEST(ExitSequence, ResetsPicturesReleasesTheInhibitorAndRunsAgainSafely) {
  TempDir dir;
  auto core = core_in(dir);
  ASSERT_TRUE(core.ok());
  // A reference into the core's own state, so `core` has to stay alive for the checks after the
  // exit sequence.
  PictureState& pictures = *(*core)->pictures;
  fs::create_directories(pictures.preview_folder / "p1x0000");
  fs::create_directories(pictures.frames_folder);
  fs::create_directories(dir / "data/cache/thumbs");
  // The test keeps its own hold on this token to see that it was cancelled, which the emptied map
  // alone would not show.
  auto flag = std::make_shared<CancelToken>();
  pictures.preview_tokens.insert("i1", 1, flag);
  pictures.frame_tokens.insert("i2", 1, std::make_shared<CancelToken>());
  (void)pictures.preview_store.store("p1x0000", PreviewEncoded{pictures.preview_folder / "a.webp", 10, "image/webp"});

  BlockingPool pool;
  AppState state(pool);
  auto services = std::make_shared<CountingServices>();
  state.set_system(std::make_shared<System>(services));
  // A running queue makes System show progress and take the power assertion; without this the exit
  // sequence would have neither to undo and both counts would stay 0.
  state.system()->track_queue_state({{"running", 1}, {"queued", 0}, {"fraction", 0.5}});
  state.set_core(core_handle(*core));

  run_exit_sequence(state);
  // Dropping the token from the map is not enough: work that holds a copy learns to stop only from
  // the cancelled flag.
  EXPECT_TRUE(flag->is_cancelled());
  EXPECT_EQ(pictures.preview_tokens.size(), 0u);
  EXPECT_EQ(pictures.frame_tokens.size(), 0u);
  EXPECT_EQ(pictures.preview_store.size(), 0u);
  EXPECT_FALSE(fs::exists(pictures.preview_folder));
  EXPECT_FALSE(fs::exists(pictures.frames_folder));
  EXPECT_TRUE(fs::exists(dir / "data/cache/thumbs"));  // the thumbnail cache stays
  EXPECT_EQ(services->cleared, 1);
  EXPECT_EQ(services->released, 1);

  run_exit_sequence(state);  // nothing left to do
  EXPECT_EQ(services->cleared, 1);
  EXPECT_EQ(services->released, 1);
}

TEST(CoreHandle, SessionPathsAndTheBackupsFolder) {
  TempDir dir;
  auto core = core_in(dir);
  ASSERT_TRUE(core.ok());
  auto handle = core_handle(*core);
  EXPECT_FALSE(handle->is_item_path((dir / "nothing.png").string()));
  // Asking for the folder also makes it, so the path that comes back is already a directory.
  auto backups = handle->ensure_backups_folder();
  ASSERT_TRUE(backups.ok());
  EXPECT_TRUE(fs::is_directory(*backups));
  EXPECT_EQ(fs::path(*backups).filename(), "backups");
}

TEST(AppFolders, ARelativeDataFolderIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  const auto cwd = fs::current_path();
  // The relative path is tried from inside the temporary folder, so a folder made by mistake would
  // show up as dir/rel and not in the caller's directory.
  fs::current_path(dir.path());
  auto refused = prepare_app_folders({"rel", "rel/cache", true});
  // Restored before the first ASSERT, which leaves the test early and would otherwise leave later
  // tests in this folder.
  fs::current_path(cwd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::access_denied);
  EXPECT_FALSE(fs::exists(dir / "rel"));

  test::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so making the folder fails. That is
  // "io", while a path refused for its form is access_denied.
  auto blocked = prepare_app_folders({(dir / "file/data").string(), (dir / "c").string(), true});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code, ErrorCode::io);

  ASSERT_TRUE(prepare_app_folders({(dir / "d").string(), (dir / "d/cache").string(), true}).ok());
  EXPECT_TRUE(fs::is_directory(dir / "d/cache"));
}

TEST(InstallFolder, TheLayoutBesideTheExecutableDecides) {
  TempDir dir;
  const std::string prefix = (dir / "opt").string();
  test::write_file(dir / "opt/bin/quillmark", "");
  // The program's place alone does not make an install; the desktop entry under the same prefix
  // must be there as well.
  EXPECT_EQ(install_folder_of(prefix + "/bin/quillmark"), std::nullopt);  // no desktop entry yet
  test::write_file(dir / "opt/share/applications/app.quillmark.desktop.desktop", "");
  EXPECT_EQ(install_folder_of(prefix + "/bin/quillmark"), prefix);
  EXPECT_EQ(resource_folder_of(prefix + "/bin/quillmark"), prefix + "/share/quillmark");
  // The name must be exactly "quillmark" and its folder exactly "bin"; an empty path also gives
  // nothing.
  for (const std::string& other : {prefix + "/bin/quillmark2", prefix + "/quillmark",
                                  prefix + "/sbin/quillmark", std::string("")})
    EXPECT_EQ(install_folder_of(other), std::nullopt) << other;
  // A build folder: the resource folder beside the executable, when the build laid it out.
  EXPECT_EQ(resource_folder_of((dir / "build/quillmark").string()), std::nullopt);
  // The same path gave nothing just before, so the answer depends on the folder being on disk and
  // not on the path's form.
  fs::create_directories(dir / "build/share/quillmark");
  EXPECT_EQ(resource_folder_of((dir / "build/quillmark").string()),
            (dir / "build/share/quillmark").string());
}

TEST(InstallFolder, TheBuildLaysOutTheNoticesAndTheManifest) {
  const char* build = std::getenv("QM_BUILD_DIR");
  // Stops the test when the variable is unset, since an fs::path must not be built from a null
  // pointer.
  ASSERT_NE(build, nullptr);
  const fs::path resources = fs::path(build) / "app/share/quillmark";
  const std::string notices = test::read_file(resources / "third_party/THIRD_PARTY_NOTICES.md");
  // The entries with bars match a whole table cell, so a longer package name that merely starts
  // with "react" does not count.
  for (const char* name : {"WebKitGTK", "libnotify", "Inter", "| react | ", "| zod | "})
    EXPECT_NE(notices.find(name), std::string::npos) << name;
  EXPECT_EQ(notices.find("| vitest |"), std::string::npos);  // build tools are not shipped
  EXPECT_NE(notices.find("VMAF v0.6.1 model"), std::string::npos);
  EXPECT_NE(test::read_file(resources / "third_party/LICENSE.vmaf-model").find("BSD"),
            std::string::npos);
  // mozjpeg, built into the core from source: its IJG, BSD-3-Clause and zlib texts.
  EXPECT_NE(notices.find("| mozjpeg "), std::string::npos);
  const std::string mozjpeg = test::read_file(resources / "third_party/LICENSE.mozjpeg");
  for (const char* text : {"Independent JPEG Group", "Redistribution and use in source and binary forms",
                           "This notice may not be removed or altered"})
    EXPECT_NE(mozjpeg.find(text), std::string::npos) << text;
  const std::string manifest = test::read_file(resources / "install-manifest");
  // The newline makes the match run to the end of the manifest line, so a longer file name would
  // not pass.
  EXPECT_NE(manifest.find("bin/quillmark\n"), std::string::npos);
  EXPECT_NE(manifest.find("share/applications/app.quillmark.desktop.desktop\n"), std::string::npos);
  EXPECT_NE(manifest.find("share/quillmark/third_party/THIRD_PARTY_NOTICES.md\n"), std::string::npos);
  const std::string entry = test::read_file(fs::path(build) / "app/share/applications/app.quillmark.desktop.desktop");
  // In a desktop entry %F stands for a list of files, so several opened files go to one start of
  // the app.
  EXPECT_NE(entry.find("Exec=quillmark %F\n"), std::string::npos);
  EXPECT_NE(entry.find("image/jpeg;"), std::string::npos);
}

}  // namespace
}  // namespace qm::app
