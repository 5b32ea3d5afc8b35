// A run killed with SIGKILL at different moments: every original survives, at its path or in a
// backup batch, and the next launch's housekeeping removes every temporary file left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string tiny_jpeg(std::size_t padding) {
  std::string b = "\xff\xd8\xff\xe0";
  b += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  b += std::string("\xff\xc0\x00\x0b\x08\x00\x20\x00\x30\x01\x01\x11\x00", 13);
  b += std::string(padding, static_cast<char>(padding % 251));
  b += "\xff\xd9";
  return b;
}

// The harness with fake engines, stdin from a pipe the test keeps open, stdout to a file.
struct Harness {
  pid_t pid = -1;
  int stdin_fd = -1;

  Harness(const fs::path& data, const fs::path& out, int delay_ms) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string bin = QM_HARNESS_BIN;
    const std::string data_arg = data.string();
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--data"),
                    const_cast<char*>(data_arg.c_str()), const_cast<char*>("--fake-engines"),
                    nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("QUILLMARK_FAKE_DELAY_MS=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("QUILLMARK_FAKE_DELAY_MS=" + std::to_string(delay_ms));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_fd = fds[1];
  }

  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    EXPECT_EQ(::write(stdin_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  int finish() {
    ::close(stdin_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  void kill_now() {
    ::kill(pid, SIGKILL);
    ::close(stdin_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Waits (bounded) until the output file holds a reply to `op`.
bool wait_for_reply(const fs::path& out, const std::string& op) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = fs::exists(out) ? test::read_file(out) : "";
    if (text.find("{\"ok\"") != std::string::npos &&
        text.find("\"op\":\"" + op + "\"") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Every regular file under `root` whose name is `name`.
std::vector<fs::path> files_named(const fs::path& root, const std::string& name) {
  std::vector<fs::path> found;
  if (!fs::exists(root)) return found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() == name) found.push_back(e.path());
  }
  return found;
}

bool is_hidden_temp(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name.find(".quillmark-") != std::string::npos &&
         name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

TEST(HarnessRun, FakeEnginesCompressEveryFileEndToEnd) {
  test::TempDir dir;
  json paths = json::array();
  for (int i = 0; i < 3; ++i) {
    const fs::path p = dir / "files" / ("f" + std::to_string(i) + ".jpg");
    test::write_file(p, tiny_jpeg(40'000));
    paths.push_back(p.string());
  }
  {
    Harness h(dir / "data", dir / "out.txt", 0);
    h.send({{"op", "itemsAdd"}, {"args", {{"paths", paths}}}});
    h.send({{"op", "start"}, {"args", json::object()}});
    h.send({{"op", "@waitIdle"}});
    h.send({{"op", "itemsList"}, {"args", json::object()}});
    EXPECT_EQ(h.finish(), 0);
  }
  std::vector<json> lines;
  std::istringstream out(test::read_file(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  json list;
  for (const json& l : lines) {
    if (l.value("op", "") == "itemsList") list = l;
  }
  ASSERT_TRUE(list.is_object());
  ASSERT_EQ(list["ok"]["results"].size(), 3u);
  for (const json& r : list["ok"]["results"]) {
    EXPECT_EQ(r["state"], "done") << r.dump();
    EXPECT_EQ(r["kept"], "output");
    EXPECT_TRUE(r.contains("backupId"));
  }
  int progress = 0, done = 0;
  for (const json& l : lines) {
    progress += l.value("event", "") == "job-progress";
    done += l.value("event", "") == "job-done";
  }
  EXPECT_GE(progress, 3);
  EXPECT_EQ(done, 3);
}

TEST(CrashSafety, KilledRunsLoseNoOriginalAndLeaveNothingBehind) {
  // Kill moments after the start reply, in milliseconds; each fake job takes about 120 ms.
  for (int kill_after : {0, 60, 130, 250, 400}) {
    SCOPED_TRACE("kill after " + std::to_string(kill_after) + " ms");
    test::TempDir dir;
    const fs::path files = dir / "files";
    std::vector<std::string> originals;
    json paths = json::array();
    for (int i = 0; i < 8; ++i) {
      originals.push_back(tiny_jpeg(30'000 + 1'000 * i));
      test::write_file(files / ("f" + std::to_string(i) + ".jpg"), originals.back());
      paths.push_back((files / ("f" + std::to_string(i) + ".jpg")).string());
    }
    {
      Harness h(dir / "data", dir / "out1.txt", 120);
      h.send({{"op", "itemsAdd"}, {"args", {{"paths", paths}}}});
      h.send({{"op", "lightLimitSet"}, {"args", {{"limit", 3}}}});
      h.send({{"op", "start"}, {"args", json::object()}});
      ASSERT_TRUE(wait_for_reply(dir / "out1.txt", "start"));
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after));
      h.kill_now();
    }

    // Every original is at its path or in a backup batch.
    for (int i = 0; i < 8; ++i) {
      const std::string name = "f" + std::to_string(i) + ".jpg";
      bool safe = test::read_file(files / name) == originals[i];
      for (const fs::path& p : files_named(dir / "data" / "backups", name)) {
        safe = safe || test::read_file(p) == originals[i];
      }
      EXPECT_TRUE(safe) << name;
    }

    // The next launch's housekeeping removes what the dead process left.
    {
      Harness h(dir / "data", dir / "out2.txt", 0);
      h.send({{"op", "housekeeping"}, {"args", json::object()}});
      EXPECT_EQ(h.finish(), 0);
    }
    EXPECT_NE(test::read_file(dir / "out2.txt").find("\"op\":\"housekeeping\""),
              std::string::npos);
    for (const auto& e : fs::directory_iterator(files)) {
      EXPECT_FALSE(is_hidden_temp(e.path().filename().string())) << e.path();
    }
    const fs::path scratch = dir / "data" / "cache" / "scratch";
    EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch));
  }
}

}  // namespace
}  // namespace qm
