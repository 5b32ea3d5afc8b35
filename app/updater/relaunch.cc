/*
 * Hands the application over to a new process and ends this one. app_relaunch arms the
 * NameLossSignal, spawns the successor and waits for notify to be called from another thread; the
 * wait also polls the child, so an early exit is noticed. A child that exited is collected by that
 * poll, any other by a detached thread. Without a session bus or a signal object there is no
 * waiting, and a successful spawn is enough to request the exit.
 */
#include "updater/relaunch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace qm::app {

using nlohmann::json;

void NameLossSignal::arm() {
  std::lock_guard lk(mu_);
  armed_ = true;
  // A loss left over from an earlier round would end the next wait at once.
  lost_ = false;
}

void NameLossSignal::disarm() {
  std::lock_guard lk(mu_);
  armed_ = false;
}

bool NameLossSignal::notify() {
  std::lock_guard lk(mu_);
  lost_ = true;
  cv_.notify_all();
  return armed_;
}

bool NameLossSignal::wait(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& stop) {
  std::unique_lock lk(mu_);
  while (!lost_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // `stop` runs with mu_ held, so it must not call this object's methods.
    if (stop && stop()) return lost_;
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

CoreError io(std::string message) { return core_error(ErrorCode::io, std::move(message)); }

// Starts `exe --gapplication-replace` with default signal handling and an empty signal mask.
// glibc's posix_spawn reports a failed exec through a close-on-exec pipe, so success here
// means the successor's program is running.
Expected<pid_t> spawn_successor(const std::string& exe) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask survive an exec, so without these resets the successor
  // would start with this process's settings.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string replace = "--gapplication-replace";
  std::string program = exe;
  char* argv[] = {program.data(), replace.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return io("the new instance could not start: " + exe + ": " + std::strerror(rc));
  return pid;
}

std::string exit_text(int status) {
  if (WIFEXITED(status))
    return "the new instance exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "the new instance was ended by signal " + std::to_string(WTERMSIG(status));
  return "the new instance ended";
}

// Collects a successor that outlives the wait, so it never lingers as a zombie.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

Expected<json> app_relaunch(const RelaunchHooks& hooks) {
  if (!hooks.install_folder)
    return core_error(ErrorCode::not_found, "not running from an install folder");
  if (hooks.wait_idle && !hooks.wait_idle()) return io("the run is still stopping");

  const std::string& folder = *hooks.install_folder;
  // For "/" the result is "/bin/quillmark", without a doubled slash.
  const std::string exe = (folder == "/" ? "" : folder) + "/bin/quillmark";
  const bool watch = hooks.on_session_bus && hooks.name_loss;
  // Arming comes before the spawn because the successor may take the name before this thread
  // reaches the wait; arming later would clear that loss and the wait would run to its deadline.
  if (watch) hooks.name_loss->arm();
  auto spawned = spawn_successor(exe);
  if (!spawned.ok()) {
    if (watch) hooks.name_loss->disarm();
    return spawned.error();
  }
  const pid_t pid = *spawned;
  if (watch) {
    int status = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + hooks.answer_limit;
    const bool took_over = hooks.name_loss->wait(deadline, [&] {
      // WNOHANG gives 0 while the child runs and its pid once it has ended. That call also
      // collects the child, so the pid must not be waited for again; hence no reap_later when
      // `exited` is set.
      exited = ::waitpid(pid, &status, WNOHANG) == pid;
      return exited;
    });
    if (!took_over) {
      hooks.name_loss->disarm();
      if (exited) return io(exit_text(status));
      reap_later(pid);
      return io("the new instance did not answer");
    }
  }
  reap_later(pid);
  if (hooks.request_exit) hooks.request_exit(0);
  return json(nullptr);
}

}  // namespace qm::app
