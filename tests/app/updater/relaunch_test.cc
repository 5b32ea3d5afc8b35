// The relaunch with a fake successor in a test install folder: the refusals, the successor's
// exec without a session bus, and on a bus the name taken over, an early exit or no answer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "support/temp_dir.h"
#include "updater/relaunch.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

class Relaunch : public ::testing::Test {
 protected:
  // An install folder whose successor runs `body` (sh), after noting its arguments. The note is
  // written under another name and renamed, so the marker appears whole.
  std::string folder_with(const std::string& body) {
    const fs::path folder = tmp_.path() / "prefix";
    const fs::path exe = folder / "bin/quillmark";
    const std::string note = marker().string() + ".part";
    write_file(exe, "#!/bin/sh\necho \"$@\" > '" + note + "' && mv '" + note + "' '" +
                        marker().string() + "'\n" + body + "\n");
    fs::permissions(exe, fs::perms(0755));
    return folder.string();
  }
  fs::path marker() const { return tmp_.path() / "started"; }

  // Bounded only against a hang: a loaded machine may take seconds to start the successor.
  bool wait_for_marker() {
    for (int i = 0; i < 6000 && !fs::exists(marker()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(marker());
  }

  // The processes whose parent is this one.
  static std::set<std::string> children() {
    const std::string self = std::to_string(::getpid());
    std::set<std::string> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      // pid (comm) state ppid ...: the command may hold spaces and brackets.
      std::istringstream rest(stat.substr(stat.rfind(')') + 1));
      std::string state, ppid;
      if (rest >> state >> ppid && ppid == self) pids.insert(entry.path().filename().string());
    }
    return pids;
  }

  RelaunchHooks hooks(const std::string& folder) {
    RelaunchHooks h;
    h.install_folder = folder;
    h.name_loss = &loss_;
    h.request_exit = [this](int code) { exits_.push_back(code); };
    h.answer_limit = std::chrono::seconds(60);  // a hang's bound: each case ends on its own signal
    return h;
  }

  TempDir tmp_;
  NameLossSignal loss_;
  std::vector<int> exits_;
};

TEST_F(Relaunch, OutsideAnInstallFolderIsNotFoundWithoutWaiting) {
  RelaunchHooks h = hooks("");
  h.install_folder.reset();
  bool waited = false;
  h.wait_idle = [&] { return waited = true; };
  auto r = app_relaunch(h);
  EXPECT_EQ(r.error(), core_error(ErrorCode::not_found, "not running from an install folder"));
  EXPECT_FALSE(waited);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(Relaunch, BusyRunStartsNothing) {
  RelaunchHooks h = hooks(folder_with("exit 0"));
  h.wait_idle = [] { return false; };
  const std::set<std::string> before = children();
  auto r = app_relaunch(h);
  EXPECT_EQ(r.error(), core_error(ErrorCode::io, "the run is still stopping"));
  // A successor is started as this process's child: none appeared, none ran.
  EXPECT_EQ(children(), before);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(exits_.empty());
}

TEST_F(Relaunch, WithoutABusTheSuccessorsExecIsEnough) {
  RelaunchHooks h = hooks(folder_with("sleep 5"));
  h.wait_idle = [] { return true; };
  auto r = app_relaunch(h);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(exits_, std::vector<int>{0});
  ASSERT_TRUE(wait_for_marker());
  EXPECT_EQ(test::read_file(marker()), "--gapplication-replace\n");
}

TEST_F(Relaunch, MissingSuccessorIsIo) {
  RelaunchHooks h = hooks((tmp_.path() / "nothing").string());
  auto r = app_relaunch(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::io);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(Relaunch, OnABusTheSuccessorMustTakeTheName) {
  // Takes the name: the main loop reports the loss while the relaunch waits.
  {
    RelaunchHooks h = hooks(folder_with("sleep 5"));
    h.on_session_bus = true;
    std::thread bus([this] {
      ASSERT_TRUE(wait_for_marker());
      loss_.notify();
    });
    auto r = app_relaunch(h);
    bus.join();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(exits_, std::vector<int>{0});
  }
  // Exits first.
  exits_.clear();
  fs::remove(marker());
  {
    RelaunchHooks h = hooks(folder_with("exit 3"));
    h.on_session_bus = true;
    auto r = app_relaunch(h);
    EXPECT_EQ(r.error(), core_error(ErrorCode::io, "the new instance exited with status 3"));
    EXPECT_TRUE(exits_.empty());
  }
  // Never answers.
  {
    RelaunchHooks h = hooks(folder_with("sleep 3"));
    h.on_session_bus = true;
    h.answer_limit = std::chrono::milliseconds(300);
    auto r = app_relaunch(h);
    EXPECT_EQ(r.error(), core_error(ErrorCode::io, "the new instance did not answer"));
    EXPECT_TRUE(exits_.empty());
    // A loss now belongs to no relaunch.
    EXPECT_FALSE(loss_.notify());
  }
}

}  // namespace
}  // namespace qm::app
