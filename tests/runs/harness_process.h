// The dispatch harness as a child process for crash tests: fake engines, stdin from a pipe the
// test keeps open, stdout to a file, and extra environment variables (delays, test seams).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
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

struct Harness {
  pid_t pid = -1;
  int stdin_fd = -1;

  Harness(const std::filesystem::path& data, const std::filesystem::path& out,
          const std::map<std::string, std::string>& env = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // the harness may end at a crash point while we write
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string err = out.string() + ".err";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string bin = QM_HARNESS_BIN;
    const std::string data_arg = data.string();
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--data"),
                    const_cast<char*>(data_arg.c_str()), const_cast<char*>("--fake-engines"),
                    nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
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
    if (name.starts_with(".") && name.find(".quillmark-") != std::string::npos)
      found.push_back(e.path());
  }
  return found;
}

}  // namespace qm::test
