// The dispatch harness as a child process for crash tests: fake engines (or this build's own),
// stdin from a pipe the test keeps open, stdout to a file, extra environment variables (delays,
// test seams), and optionally another, unprivileged user.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace qm::test {

// A JPEG-shaped file whose padding makes each size distinct.
inline std::string tiny_jpeg(std::size_t padding) {
  std::string b = "\xff\xd8\xff\xe0";
  b += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  b += std::string("\xff\xc0\x00\x0b\x08\x00\x20\x00\x30\x01\x01\x11\x00", 13);
  b += std::string(padding, static_cast<char>(padding % 251));
  b += "\xff\xd9";
  return b;
}

// A folder on /dev/shm, another file system than the build tree's; removed with its content.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/qm-runs-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Who the harness runs as: this process's own user, or (when this process is root) another
// user it switches to before the harness starts.
struct RunAs {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user "nobody" (65534) when this process is root and may switch to it, this process's own
// user when it is not root (it is unprivileged already), or nullopt with `why` set.
inline std::optional<RunAs> unprivileged_user(std::string& why) {
  if (::geteuid() != 0) return RunAs{};
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child < 0) {
    why = "fork failed";
    return std::nullopt;
  }
  if (child == 0) {
    const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0 && ::geteuid() == kNobody;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "this process may not switch to the user nobody (65534)";
    return std::nullopt;
  }
  return RunAs{true, kNobody, kNobody};
}

// Gives `path` and everything below it to the user (nothing to do for this process's own user).
inline void give_to(const RunAs& user, const std::filesystem::path& path) {
  if (!user.switch_user) return;
  EXPECT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    EXPECT_EQ(::lchown(e.path().c_str(), user.uid, user.gid), 0) << e.path();
}

// How the harness runs beyond its data folder and environment.
struct HarnessOptions {
  RunAs user;
  bool fake_engines = true;
  std::string cache;  // the cache folder; empty for the harness's own choice (data/cache)
};

struct Harness {
  pid_t pid = -1;
  int stdin_fd = -1;

  Harness(const std::filesystem::path& data, const std::filesystem::path& out,
          const std::map<std::string, std::string>& env = {},
          const HarnessOptions& options = {}) {
    const RunAs& user = options.user;
    ::signal(SIGPIPE, SIG_IGN);  // the harness may end at a crash point while we write
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string err = out.string() + ".err";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_GE(out_fd, 0);
    EXPECT_GE(err_fd, 0);
    const std::string bin = QM_HARNESS_BIN;
    const std::string data_arg = data.string();
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("--data"),
                               const_cast<char*>(data_arg.c_str())};
    if (options.fake_engines) argv.push_back(const_cast<char*>("--fake-engines"));
    if (!options.cache.empty()) {
      argv.push_back(const_cast<char*>("--cache"));
      argv.push_back(const_cast<char*>(options.cache.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Only system calls between fork and exec.
    pid = ::fork();
    if (pid == 0) {
      if (::dup2(fds[0], 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
      if (user.switch_user && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
                               ::setuid(user.uid) != 0))
        ::_exit(126);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    ::close(fds[0]);
    ::close(out_fd);
    ::close(err_fd);
    stdin_fd = fds[1];
  }

  void send(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    // The harness may have ended at a crash point already.
    (void)!::write(stdin_fd, line.data(), line.size());
  }

  // Closes stdin and waits; the wait status.
  int finish() {
    ::close(stdin_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  void kill_now() {
    ::kill(pid, SIGKILL);
    finish();
  }
};

// Waits (bounded) until the output file holds a reply to `op`.
inline bool wait_for_reply(const std::filesystem::path& out, const std::string& op) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = std::filesystem::exists(out) ? read_file(out) : "";
    if (text.find("{\"ok\"") != std::string::npos &&
        text.find("\"op\":\"" + op + "\"") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A backup entry as the test reads it from a manifest.
struct ListedEntry {
  std::string batch;
  nlohmann::json entry;
};

inline std::vector<ListedEntry> listed_entries(const std::filesystem::path& backups) {
  std::vector<ListedEntry> found;
  if (!std::filesystem::exists(backups)) return found;
  for (const auto& batch : std::filesystem::directory_iterator(backups)) {
    const auto manifest = batch.path() / "manifest.json";
    if (!std::filesystem::exists(manifest)) continue;
    const auto doc = nlohmann::json::parse(read_file(manifest));
    for (const auto& e : doc["entries"]) found.push_back({batch.path().filename().string(), e});
  }
  return found;
}

// The complete entry (no step under way, not restored) whose stored file holds `bytes` of the
// original at `path`, or null.
inline const ListedEntry* complete_entry_for(const std::vector<ListedEntry>& entries,
                                             const std::filesystem::path& path,
                                             const std::string& bytes) {
  for (const ListedEntry& l : entries) {
    const auto& e = l.entry;
    if (e["originalPath"] != path.string() || e.contains("step") || e.contains("restoredAt"))
      continue;
    const std::filesystem::path stored = e["backupPath"].get<std::string>();
    if (std::filesystem::exists(stored) && read_file(stored) == bytes) return &l;
  }
  return nullptr;
}

// Hidden temporaries (".<name>.quillmark-...") anywhere below `root`.
inline std::vector<std::filesystem::path> hidden_temps(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  if (!std::filesystem::exists(root)) return found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".", 0) == 0 && name.find(".quillmark-") != std::string::npos)
      found.push_back(e.path());
  }
  return found;
}

}  // namespace qm::test
