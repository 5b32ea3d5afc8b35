#include "tools/run_tool.h"

#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/lossy_utf8.h"
#include "tools/spawn.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 8192;

// Splits a byte stream at "\n", dropping a "\r" directly before it; a last line without "\n"
// comes out at finish().
class LineSplitter {
 public:
  template <class Emit>
  void feed(const char* data, std::size_t n, Emit&& emit) {
    pending_.append(data, n);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      std::size_t end = nl;
      if (end > start && pending_[end - 1] == '\r') --end;
      emit(lossy_utf8(std::string_view(pending_).substr(start, end - start)));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }

  template <class Emit>
  void finish(Emit&& emit) {
    if (!pending_.empty()) emit(lossy_utf8(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Shared by the runner and its watchdog.
struct RunFlags {
  std::atomic<bool> killed{false};
  std::atomic<bool> finished{false};
  std::mutex mu;  // only for waking the watchdog early
  std::condition_variable wake;
};

// Ends the watchdog: sets "finished" and joins it.
class WatchdogHandle {
 public:
  WatchdogHandle(RunFlags& flags, std::thread thread) : flags_(flags), thread_(std::move(thread)) {}
  ~WatchdogHandle() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(flags_.mu);
      flags_.finished.store(true, std::memory_order_release);
    }
    flags_.wake.notify_all();
    thread_.join();
  }

 private:
  RunFlags& flags_;
  std::thread thread_;
};

// Keeps the child registered; a child never waited for (the runner left early) is killed and
// reaped before it is deregistered.
class ChildRelease {
 public:
  ChildRelease(ChildRegistry& registry, std::uint64_t number, SharedChild child)
      : registry_(registry), number_(number), child_(std::move(child)) {}
  ~ChildRelease() {
    if (!waited_) {
      kill_child(*child_);
      std::lock_guard lock(child_->mu);
      if (!child_->reaped) {
        int st = 0;
        pid_t r;
        do {
          r = ::waitpid(child_->pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        child_->reaped = true;
        child_->wait_status = st;
      }
    }
    registry_.remove(number_);
  }
  void mark_waited() { waited_ = true; }

 private:
  ChildRegistry& registry_;
  std::uint64_t number_;
  SharedChild child_;
  bool waited_ = false;
};

void watchdog(RunFlags& flags, const CancelToken& cancel, ChildEntry& child) {
  std::unique_lock lock(flags.mu);
  while (true) {
    if (flags.finished.load(std::memory_order_acquire)) return;
    if (cancel.is_cancelled()) {
      flags.killed.store(true, std::memory_order_release);
      lock.unlock();
      kill_child(child);
      return;
    }
    flags.wake.wait_for(lock, 20ms);
  }
}

// Reads standard output and standard error together until both end (or reading stops early on
// a cancel or a read error); stdout lines go to `on_line`, the last stderr lines to `kept`.
void read_output(SpawnedChild& proc, const CancelToken& cancel, const ToolLineHandler& on_line,
                 std::deque<std::string>& kept) {
  LineSplitter out_lines, err_lines;
  const auto emit_out = [&](std::string line) {
    if (on_line) on_line(line);
  };
  const auto emit_err = [&](std::string line) {
    if (kept.size() == kKeptStderrLines) kept.pop_front();
    kept.push_back(std::move(line));
  };
  char buf[kReadBuffer];
  while (proc.out || proc.err) {
    if (cancel.is_cancelled()) break;  // the watchdog kills the group; its output is moot
    pollfd fds[2] = {{proc.out ? proc.out.get() : -1, POLLIN, 0},
                     {proc.err ? proc.err.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 20);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      UniqueFd& fd = k == 0 ? proc.out : proc.err;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        if (k == 0) out_lines.feed(buf, static_cast<std::size_t>(n), emit_out);
        else err_lines.feed(buf, static_cast<std::size_t>(n), emit_err);
        continue;
      }
      // End of file, or a read error: what came so far counts.
      if (k == 0) out_lines.finish(emit_out);
      else err_lines.finish(emit_err);
      fd.reset();
    }
  }
  // A tool still writing now gets a broken pipe.
  proc.out.reset();
  proc.err.reset();
}

}  // namespace

Expected<std::vector<std::string>> run_tool(const ToolContext& ctx, std::string_view tool,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& paths,
                                            const CancelToken& cancel,
                                            const ToolLineHandler& on_line) {
  for (const auto& p : paths) QM_TRY(check_allowed_path(*ctx.roots, p));

  auto located = locate_tool(ctx.locator, tool);
  if (!located) return run_error_to_core_error(located.error());
  const std::filesystem::path program = std::move(located).value();

  SpawnedChild proc;
  if (const int err = spawn_piped(program, args, /*new_group=*/true, proc); err != 0)
    return run_error_to_core_error(EngineRunError::spawn(program, ::strerror(err)));

  auto child = std::make_shared<ChildEntry>();
  child->pid = proc.pid;
  const std::uint64_t number = ctx.child_counter->fetch_add(1);
  ctx.children->insert(number, child);
  ChildRelease release(*ctx.children, number, child);

  RunFlags flags;
  std::optional<WatchdogHandle> watch;
  try {
    watch.emplace(flags, std::thread(watchdog, std::ref(flags), std::cref(cancel), std::ref(*child)));
  } catch (const std::system_error& e) {
    return core_error(ErrorCode::internal, "could not start a thread for " + program.string() + ": " +
                                      e.what());
  }

  std::deque<std::string> kept;
  read_output(proc, cancel, on_line, kept);

  // Wait, acting on a cancel within 5 ms.
  int query_error = 0;
  int status = 0;
  while (true) {
    if (cancel.is_cancelled() && !flags.killed.exchange(true, std::memory_order_acq_rel))
      kill_child(*child);
    {
      std::lock_guard lock(child->mu);
      if (child->reaped) {
        status = child->wait_status;
        break;
      }
      int st = 0;
      const pid_t r = ::waitpid(child->pid, &st, WNOHANG);
      if (r == child->pid) {
        child->reaped = true;
        child->wait_status = st;
        status = st;
        break;
      }
      if (r < 0 && errno != EINTR) {
        query_error = errno;
        // Reaped elsewhere: the pid is no longer ours to signal.
        if (query_error == ECHILD) child->reaped = true;
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  if (query_error == 0 || query_error == ECHILD) release.mark_waited();
  watch->stop();

  if (query_error != 0)
    return run_error_to_core_error(EngineRunError::spawn(program, ::strerror(query_error)));
  if (flags.killed.load(std::memory_order_acquire) || cancel.is_cancelled())
    return run_error_to_core_error(EngineRunError::cancelled());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return std::vector<std::string>(std::make_move_iterator(kept.begin()),
                                    std::make_move_iterator(kept.end()));
  std::string message =
      kept.empty() ? "exited with " + wait_status_text(status) : std::move(kept.back());
  return run_error_to_core_error(EngineRunError::failed(program, join_args(args), message));
}

}  // namespace qm
