/*
 * Keeps one helper process alive and trades lines with it over pipes. ask starts the process when
 * none runs, writes the request, then polls both output pipes until a full line has gathered in
 * pending_. Failures after the start pass through end, which reaps the process, takes it out of
 * the registry and clears the pipes and buffer, so the next ask begins afresh. The ChildEntry is
 * shared with the registry, which may kill the process from elsewhere, so its fields are touched
 * under its lock.
 */
#include "tools/line_child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "tools/run_error.h"
#include "tools/run_tool.h"
#include "tools/spawn.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on one wait in poll, and so roughly on how late a cancellation or the deadline is
// noticed.
constexpr int kPollSliceMs = 20;

// Writes to a pipe whose reader may be gone: EPIPE instead of SIGPIPE (the signal, sent to this
// thread, is blocked around the write and taken back if it came).
int write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else and must stay pending, so
  // it is not taken back below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const int err = write_all(fd, bytes);
  if (err == EPIPE && !was_pending) {
    // The zero timeout makes this a poll for the signal. It has to be consumed before the old mask
    // returns, or it would be delivered then.
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace

LineChild::LineChild(ToolContext ctx, std::filesystem::path program, std::vector<std::string> args,
                     std::size_t max_answer)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)),
      max_answer_(max_answer) {}

LineChild::~LineChild() {
  if (child_) end(false);
}

Status LineChild::start() {
  SpawnedChild proc;
  if (const int err = spawn_piped(program_, args_, proc, {}, false, true); err != 0)
    return run_error_to_core_error(EngineRunError::spawn(program_, ::strerror(err)));
  // Each start gets a new entry, because a registry snapshot may still hold the old one, whose pid
  // must stay marked as reaped.
  child_ = std::make_shared<ChildEntry>();
  child_->pid = proc.pid;
  number_ = ctx_.child_counter->fetch_add(1);
  ctx_.children->insert(number_, child_);
  in_ = std::move(proc.in);
  out_ = std::move(proc.out);
  err_ = std::move(proc.err);
  pending_.clear();
  ++starts_;
  return {};
}

// Requires a running child. With `kill` false the program gets about 100 ms (50 rounds of 2 ms) to
// leave by itself, so that its own exit status is reported rather than that of SIGKILL.
std::string LineChild::end(bool kill) {
  in_.reset();  // end of input: a program left to itself ends now
  if (kill) kill_child(*child_);
  int st = 0;
  {
    std::lock_guard lock(child_->mu);
    if (!child_->reaped) {
      if (!kill) {
        // A short wait for the clean end, then the kill.
        for (int i = 0; i < 50; ++i) {
          const pid_t r = ::waitpid(child_->pid, &st, WNOHANG);
          // A waitpid error other than EINTR also counts as reaped, with status 0, since there is
          // nothing left to wait for.
          if (r == child_->pid || (r < 0 && errno != EINTR)) {
            child_->reaped = true;
            child_->wait_status = st;
            break;
          }
          ::usleep(2000);
        }
      }
    }
  }
  // Does nothing when the loop above has already reaped the child; reap_child then just returns
  // the recorded status.
  if (!kill) kill_child(*child_);
  st = reap_child(*child_);
  ctx_.children->remove(number_);
  child_.reset();
  out_.reset();
  err_.reset();
  pending_.clear();
  return wait_status_text(st);
}

Expected<std::string> LineChild::ask(std::string_view request, const CancelToken& cancel,
                                     std::chrono::milliseconds timeout, bool* timed_out) {
  if (timed_out) *timed_out = false;
  if (cancel.is_cancelled()) return run_error_to_core_error(EngineRunError::cancelled());
  if (!child_) QM_TRY(start());
  const std::string name = program_.filename().string();
  std::string line(request);
  line += '\n';
  if (write_to_pipe(in_.get(), line) != 0) {
    const std::string status = end(true);
    return core_error(ErrorCode::engine_failed, name + ": " + status);
  }
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (true) {
    // Looked for before the cancel and deadline tests, so an answer that has already arrived is
    // still returned.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return answer;
    }
    if (cancel.is_cancelled()) {
      end(true);
      return run_error_to_core_error(EngineRunError::cancelled());
    }
    if (Clock::now() >= deadline) {
      // The program must go, not just the request: its late answer would otherwise be read as the
      // reply to the next one.
      end(true);
      if (timed_out) *timed_out = true;
      return core_error(ErrorCode::engine_failed, name + ": " + no_answer_text(timeout));
    }
    if (ctx_.tick) ctx_.tick();
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    const int n = ::poll(fds, err_ ? 2 : 1, kPollSliceMs);
    if (n < 0 && errno != EINTR) {
      const std::string status = end(true);
      return core_error(ErrorCode::engine_failed, name + ": " + status);
    }
    if (n <= 0) continue;
    // Standard error is drained although unused, as a full pipe would block the program. At its
    // end the descriptor is dropped, since poll would report it at once in every round.
    if (err_ && fds[1].revents != 0) {
      const ssize_t got = ::read(err_.get(), buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) err_.reset();
    }
    // Any event counts, not only POLLIN: a hang-up must lead to the read that returns 0.
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(out_.get(), buf, sizeof buf);
      if (got > 0) {
        pending_.append(buf, static_cast<std::size_t>(got));
        // Tested only while the line is incomplete; once a newline is in the buffer the next round
        // returns the answer.
        if (pending_.size() > max_answer_ && pending_.find('\n') == std::string::npos) {
          end(true);
          return core_error(ErrorCode::engine_failed,
                            name + ": answer over " + std::to_string(max_answer_) + " bytes");
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Gone without an answer: its own end, or a crash.
        const std::string status = end(false);
        return core_error(ErrorCode::engine_failed, name + ": " + status);
      }
    }
  }
}

}  // namespace qm
