#include "tools/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace qm {

namespace {

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

int spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                SpawnedChild& out, const std::vector<std::string>& env_add, bool data_pipe) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd data_r, data_w;
  if (data_pipe) {
    int data[2];
    if (::pipe2(data, O_CLOEXEC) != 0) return errno;
    data_r.reset(data[0]);
    data_w.reset(data[1]);
    // dup2 onto itself would keep close-on-exec set: move the write end above 3 first.
    if (data_w.get() == 3) {
      const int moved = ::fcntl(data_w.get(), F_DUPFD_CLOEXEC, 4);
      if (moved < 0) return errno;
      data_w.reset(moved);
    }
    ::fcntl(data[0], F_SETPIPE_SZ, 1 << 20);  // bulk data: fewer, larger reads (best effort)
  }

  SpawnSetup s;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(&s.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), 2);
  if (rc == 0 && data_pipe) rc = posix_spawn_file_actions_adddup2(&s.actions, data_w.get(), 3);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, data_pipe ? 4 : 3);
  if (rc != 0) return rc;

  const std::string prog = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The inherited environment, less the names `env_add` sets, then `env_add`.
  std::vector<char*> envp;
  if (!env_add.empty()) {
    auto replaced = [&env_add](const char* entry) {
      const std::string_view e(entry);
      for (const std::string& a : env_add) {
        const auto eq = a.find('=');
        const std::string_view name(a.data(), eq == std::string::npos ? a.size() : eq);
        if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=')
          return true;
      }
      return false;
    };
    for (char** e = environ; e && *e; ++e)
      if (!replaced(*e)) envp.push_back(*e);
    for (const std::string& a : env_add) envp.push_back(const_cast<char*>(a.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(),
                     env_add.empty() ? environ : envp.data());
  if (rc != 0) return rc;
  out.pid = pid;
  out.out = std::move(out_r);
  out.err = std::move(err_r);
  out.data = std::move(data_r);
  return 0;  // the write ends close here, so end of file comes when the child's copies close
}

std::string wait_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(st);
}

}  // namespace qm
