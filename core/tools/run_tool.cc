/*
 * Runs an external program to its end while streaming its output, and turns the outcome into kept
 * stderr lines or a coded error. run_tool checks paths and arguments, locates the program and
 * gives run_program callbacks that split the bytes into lines. run_program spawns and registers
 * the child, starts a watchdog thread, drains the pipes and then polls for the exit status. Both
 * threads share RunFlags, where the first to set killed does the kill. The watchdog must be joined
 * before timed_out is read and before the flags are destroyed.
 */
#include "tools/run_tool.h"

#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/lossy_utf8.h"
#include "platform/process_times.h"
#include "tools/media_input.h"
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
    // Bytes are gathered until a whole line is there, so a UTF-8 character cut in two by a read is
    // joined again before conversion. Feeding "a\r\nb" emits "a" and keeps "b"; feeding "c\n" next
    // emits "bc".
    pending_.append(data, n);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      std::size_t end = nl;
      // The end > start test keeps an empty line from looking at the byte before its own start.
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
  // Set by whoever kills first; timed_out is set as well only if the time bound was the cause.
  std::atomic<bool> killed{false};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> finished{false};
  std::mutex mu;  // only for waking the watchdog early
  std::condition_variable wake;
};

using Clock = std::chrono::steady_clock;

// Ends the watchdog: sets "finished" and joins it.
class WatchdogHandle {
 public:
  WatchdogHandle(RunFlags& flags, std::thread thread) : flags_(flags), thread_(std::move(thread)) {}
  ~WatchdogHandle() { stop(); }
  // A second call finds the thread already joined and returns, so the destructor can follow an
  // explicit stop. Setting finished under the mutex means it cannot slip in between the watchdog's
  // check and its wait, where the notify would be missed.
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
      reap_child(*child_);
    }
    registry_.remove(number_);
  }
  // After this the destructor only deregisters. It must be called once the child is reaped,
  // because its pid may then belong to another process.
  void mark_waited() { waited_ = true; }

 private:
  ChildRegistry& registry_;
  std::uint64_t number_;
  SharedChild child_;
  bool waited_ = false;
};

// Kills the child once, for a cancel or for the time bound, whichever comes first.
void stop_child(RunFlags& flags, ChildEntry& child, bool for_timeout) {
  // The watchdog and the wait loop can both notice a cancel or a passed deadline. The exchange
  // lets one of them through, so the recorded cause is that of the actual kill.
  if (flags.killed.exchange(true, std::memory_order_acq_rel)) return;
  if (for_timeout) flags.timed_out.store(true, std::memory_order_release);
  kill_child(child);
}

void watchdog(RunFlags& flags, const CancelToken& cancel, std::optional<Clock::time_point> deadline,
              ChildEntry& child) {
  std::unique_lock lock(flags.mu);
  while (true) {
    if (flags.finished.load(std::memory_order_acquire)) return;
    // Read once, so the cause handed to stop_child matches the test. If the token is set and the
    // deadline has passed as well, it counts as a cancel.
    const bool cancelled = cancel.is_cancelled();
    if (cancelled || (deadline && Clock::now() >= *deadline)) {
      // Released before the kill so that stop() does not have to wait for the mutex meanwhile.
      lock.unlock();
      stop_child(flags, child, !cancelled);
      return;
    }
    // The token is polled, so a cancel is noticed after about 20 ms at most. Near the deadline the
    // step shrinks: with 7 ms left it waits 7 ms.
    auto step = Clock::duration(20ms);
    if (deadline) step = std::min(step, *deadline - Clock::now());
    flags.wake.wait_for(lock, step);
  }
}

// The run's own tick, then its context's, once every kToolTickPeriod.
class Ticker {
 public:
  Ticker(const ToolTick& own, const ToolTick& context) : own_(own), context_(context) {}
  void operator()() {
    if (!own_ && !context_) return;
    const auto now = Clock::now();
    // Called on each pass of the read and wait loops, which turn far faster than callbacks are
    // wanted. The first callback comes a full period after construction, and callbacks run on the
    // thread that called run_program.
    if (now - ticked_ < kToolTickPeriod) return;
    ticked_ = now;
    if (own_) own_();
    if (context_) context_();
  }

 private:
  const ToolTick& own_;
  const ToolTick& context_;
  Clock::time_point ticked_ = Clock::now();
};

// The child's processor time read every kUsageSamplePeriod while it runs: the most it used over
// any kUsageWindow (ToolUsage).
class UsageMeter {
 public:
  explicit UsageMeter(pid_t pid) : pid_(pid), started_(Clock::now()) {}
  void sample() {
    const auto now = Clock::now();
    if (now - sampled_ < kUsageSamplePeriod) return;
    sampled_ = now;
    const std::optional<double> cpu = process_processor_seconds(pid_);
    // A failed reading leaves the last known value and the window as they were.
    if (!cpu) return;
    last_ = *cpu;
    const double t = std::chrono::duration<double>(now - started_).count();
    const double window = std::chrono::duration<double>(kUsageWindow).count();
    seen_.emplace_back(t, *cpu);
    // The front stays the latest point at least a window back.
    while (seen_.size() > 2 && seen_[1].first <= t - window) seen_.pop_front();
    const auto [t0, cpu0] = seen_.front();
    // No peak is taken until the front is a full window old, so a run shorter than the window
    // reports 0. If the window were 1 s, with 0.2 s used at 0.4 s and 2.4 s used at 1.5 s, the
    // rate would be 2.2 / 1.1 = 2 processors.
    if (t0 <= t - window) peak_ = std::max(peak_, (*cpu - cpu0) / (t - t0));
  }
  // The run has ended; `reaped` holds the child's processor seconds when its status gave them.
  ToolUsage usage(std::optional<double> reaped) const {
    ToolUsage u;
    // The figure from the reaped status covers the whole run; the last sample misses whatever was
    // used after it, so it is just the fallback.
    u.processor_seconds = reaped.value_or(last_);
    u.peak_parallelism = peak_;
    return u;
  }

 private:
  pid_t pid_;
  Clock::time_point started_, sampled_{};
  std::deque<std::pair<double, double>> seen_;  // seconds since the start, processor seconds
  double last_ = 0, peak_ = 0;
};

// Reads standard output, standard error and the data pipe together until all end, or until the
// child is killed (its output is moot then) or a read fails.
void read_output(SpawnedChild& proc, const CancelToken& cancel, const RunFlags& flags,
                 const ToolBytesHandler& on_out, const ToolBytesHandler& on_err,
                 const ToolDataSink& on_data, Ticker& tick, UsageMeter& usage) {
  char buf[kReadBuffer];
  while (proc.out || proc.err || proc.data) {
    if (cancel.is_cancelled() || flags.killed.load(std::memory_order_acquire)) break;
    tick();
    usage.sample();
    // poll skips negative descriptors and reports no events for them, so closed streams keep their
    // slot and k always means the same stream.
    pollfd fds[3] = {{proc.out ? proc.out.get() : -1, POLLIN, 0},
                     {proc.err ? proc.err.get() : -1, POLLIN, 0},
                     {proc.data ? proc.data.get() : -1, POLLIN, 0}};
    // The 20 ms limit lets a silent child still get its ticks, samples and cancel checks.
    const int ready = ::poll(fds, 3, 20);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int k = 0; k < 3; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      UniqueFd& fd = k == 0 ? proc.out : k == 1 ? proc.err : proc.data;
      // Data bytes are read straight into the sink's own space, without a copy. That space must
      // not be empty: a read of size 0 returns 0, which is taken as end of file below.
      const std::span<char> into = k == 2 ? on_data.room() : std::span<char>(buf, sizeof buf);
      const ssize_t n = ::read(fd.get(), into.data(), into.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        // Output without a handler is still read and dropped, since a child writing to a full pipe
        // would block.
        if (k == 2) on_data.took(static_cast<std::size_t>(n));
        else if (const ToolBytesHandler& sink = k == 0 ? on_out : on_err; sink)
          sink(std::string_view(into.data(), static_cast<std::size_t>(n)));
        continue;
      }
      fd.reset();  // end of file, or a read error: what came so far counts
    }
  }
  // A tool still writing now gets a broken pipe.
  proc.out.reset();
  proc.err.reset();
  proc.data.reset();
}

}  // namespace

std::string no_answer_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
  if (ms % 1000 == 0) return "no answer within " + std::to_string(ms / 1000) + " s";
  return "no answer within " + std::to_string(ms) + " ms";
}

ProgramRun run_program(const ToolContext& ctx, const std::filesystem::path& program,
                       const std::vector<std::string>& args, const CancelToken& cancel,
                       std::optional<std::chrono::milliseconds> timeout,
                       const ToolBytesHandler& on_out, const ToolBytesHandler& on_err,
                       const std::vector<std::string>& env_add,
                       const ToolDataSink& on_data, const ToolTick& on_tick) {
  using End = ProgramRun::End;
  // Taken before the spawn, so the time bound includes starting the program.
  const auto started = Clock::now();
  SpawnedChild proc;
  if (const int err = spawn_piped(program, args, proc, env_add, static_cast<bool>(on_data));
      err != 0)
    return ProgramRun{End::not_started, 0, ::strerror(err), {}};

  auto child = std::make_shared<ChildEntry>();
  child->pid = proc.pid;
  const std::uint64_t number = ctx.child_counter->fetch_add(1);
  ctx.children->insert(number, child);
  // Declared before the flags and the watchdog handle, so it is destroyed after them: on any
  // return the watchdog is joined first and the child released next.
  ChildRelease release(*ctx.children, number, child);

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = started + *timeout;
  RunFlags flags;
  std::optional<WatchdogHandle> watch;
  try {
    watch.emplace(flags, std::thread(watchdog, std::ref(flags), std::cref(cancel), deadline,
                                     std::ref(*child)));
  } catch (const std::system_error& e) {
    // The child is already running here; leaving lets release kill and reap it.
    return ProgramRun{End::no_thread, 0, e.what(), {}};
  }

  Ticker tick(on_tick, ctx.tick);
  UsageMeter usage(proc.pid);
  read_output(proc, cancel, flags, on_out, on_err, on_data, tick, usage);

  // Wait, acting on a cancel or the bound within 5 ms.
  int query_error = 0;
  int status = 0;
  std::optional<double> reaped_seconds;
  while (true) {
    tick();
    usage.sample();
    // The watchdog tests the same conditions, and stop_child makes the second attempt a no-op. The
    // loop goes on after a kill until the child has been reaped.
    if (cancel.is_cancelled()) stop_child(flags, *child, false);
    else if (deadline && Clock::now() >= *deadline) stop_child(flags, *child, true);
    {
      // The wait and the reaped mark happen under one lock, so another holder of this mutex never
      // finds a reaped child still marked as running. If someone else reaped it first, their
      // stored status is used.
      std::lock_guard lock(child->mu);
      if (child->reaped) {
        status = child->wait_status;
        break;
      }
      int st = 0;
      rusage ru{};
      const pid_t r = ::wait4(child->pid, &st, WNOHANG, &ru);
      if (r == child->pid) {
        child->reaped = true;
        child->wait_status = st;
        status = st;
        const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
        reaped_seconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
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
  // With any other wait error the child may still exist, so it stays unmarked and release kills
  // and reaps it.
  if (query_error == 0 || query_error == ECHILD) release.mark_waited();
  // Joining here settles timed_out: the watchdog sets killed a moment earlier, and reading between
  // the two would report a timeout as a cancel.
  watch->stop();

  if (query_error != 0) return ProgramRun{End::wait_failed, 0, ::strerror(query_error), {}};
  const ToolUsage used = usage.usage(reaped_seconds);
  // A set token wins, also over a normal exit or the bound.
  if (cancel.is_cancelled()) return ProgramRun{End::cancelled, status, {}, used};
  if (flags.timed_out.load(std::memory_order_acquire))
    return ProgramRun{End::timed_out, status, {}, used};
  if (flags.killed.load(std::memory_order_acquire))
    return ProgramRun{End::cancelled, status, {}, used};
  return ProgramRun{End::exited, status, {}, used};
}

Expected<std::vector<std::string>> run_tool(const ToolContext& ctx, std::string_view tool,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& paths,
                                            const CancelToken& cancel,
                                            const ToolLineHandler& on_line,
                                            ToolDeadline* deadline,
                                            const std::vector<std::string>& env_add,
                                            const ToolDataSink& on_data,
                                            const ToolTick& on_tick, ToolUsage* usage) {
  // Paths and arguments are checked before the tool is located or started.
  for (const auto& p : paths) QM_TRY(check_allowed_path(*ctx.roots, p));
  QM_TRY(check_media_inputs_confined(tool, args));

  auto located = locate_tool(ctx.locator, tool);
  if (!located) return run_error_to_core_error(located.error());
  const std::filesystem::path program = std::move(located).value();

  LineSplitter out_lines, err_lines;
  std::deque<std::string> kept;
  const auto emit_out = [&](std::string line) {
    if (on_line) on_line(line);
  };
  const auto emit_err = [&](std::string line) {
    // A rolling tail: once full, the oldest line goes, so a talkative tool cannot grow memory
    // without end.
    if (kept.size() == kKeptStderrLines) kept.pop_front();
    kept.push_back(std::move(line));
  };
  std::optional<std::chrono::milliseconds> timeout;
  if (deadline) timeout = deadline->limit;
  const ProgramRun run = run_program(
      ctx, program, args, cancel, timeout,
      [&](std::string_view b) { out_lines.feed(b.data(), b.size(), emit_out); },
      [&](std::string_view b) { err_lines.feed(b.data(), b.size(), emit_err); }, env_add,
      on_data, on_tick);

  using End = ProgramRun::End;
  switch (run.end) {
    case End::not_started:
    case End::wait_failed:
      return run_error_to_core_error(EngineRunError::spawn(program, run.error));
    case End::no_thread:
      return core_error(ErrorCode::internal,
                        "could not start a thread for " + program.string() + ": " + run.error);
    case End::cancelled:
      return run_error_to_core_error(EngineRunError::cancelled());
    case End::timed_out:
      // deadline is not null here, because a time bound is passed on only when the caller gave
      // one. The flag lets the caller tell a timeout from other failures with the same code.
      deadline->expired = true;
      return run_error_to_core_error(
          EngineRunError::failed(program, join_args(args), no_answer_text(deadline->limit)));
    case End::exited:
      break;
  }
  // Filled in whenever the tool ended by itself, also with a failing status, but left untouched
  // after a cancel, a timeout or a start failure.
  if (usage) *usage = run.usage;
  // The last line without "\n" counts once the tool has ended by itself.
  out_lines.finish(emit_out);
  err_lines.finish(emit_err);
  // Success means a normal exit with status 0; a death by signal goes on to the failure path. The
  // caller receives the kept stderr lines, as standard output went to on_line.
  if (WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)
    return std::vector<std::string>(std::make_move_iterator(kept.begin()),
                                    std::make_move_iterator(kept.end()));
  std::string reason = failure_reason(std::vector<std::string>(kept.begin(), kept.end()));
  // A tool that failed without a non-blank stderr line is described by its wait status.
  if (reason.empty()) reason = "exited with " + wait_status_text(run.wait_status);
  const EngineRunError failed = EngineRunError::failed(program, join_args(args), reason);
  // The full path and arguments go to the log, while the returned error carries just the file name
  // and the reason.
  std::fprintf(stderr, "[quillmark] tool failed: %s\n", fmt_run_error(failed).c_str());
  return core_error(ErrorCode::engine_failed, program.filename().string() + ": " + reason);
}

std::string failure_reason(const std::vector<std::string>& lines) {
  std::vector<std::string_view> picked;
  // Walks back from the newest line, skipping blank ones, so picked is newest first; the loop
  // below reverses it to restore the order of output.
  for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < kFailureReasonLines; ++it)
    if (it->find_first_not_of(" \t\r\f\v") != std::string::npos) picked.push_back(*it);
  std::string out;
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!out.empty()) out += " / ";
    out += *it;
  }
  if (out.size() <= kFailureReasonBytes) return out;
  const std::string_view ellipsis = "\u2026";
  // The tail is kept, with room for the ellipsis, which takes 3 bytes in UTF-8. If the limit were
  // 300, a 400-byte text would start at 400 - 297 = 103. Moving on to a lead byte can only shorten
  // the result, so the limit holds.
  std::size_t from = out.size() - (kFailureReasonBytes - ellipsis.size());
  // Start on a UTF-8 lead byte.
  while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
  return std::string(ellipsis) + out.substr(from);
}

}  // namespace qm
