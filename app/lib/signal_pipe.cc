/*
 * Moves a termination signal from the handler, where little is allowed, to an ordinary thread. The
 * handler writes one byte to a pipe whose write end sits in a process-wide atomic; a detached
 * thread sleeps on the read end and runs the callback. The descriptor is stored before the
 * handlers are installed, so an early signal finds it.
 */
#include "lib/signal_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

namespace qm::app {

namespace {

std::atomic<int> g_write_fd{-1};

extern "C" void on_termination_signal(int) {
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // write may change errno, which the interrupted code may be about to read, so the old value is
    // put back.
    int saved = errno;
    char one = 1;
    // Non-blocking: when the pipe is full, further bytes are simply dropped.
    [[maybe_unused]] ssize_t n = write(fd, &one, 1);
    errno = saved;
  }
}

}  // namespace

bool wait_for_termination_byte(int read_fd) {
  for (;;) {
    char b;
    ssize_t n = read(read_fd, &b, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The read end is non-blocking, so an empty pipe gives EAGAIN; poll without a timeout sleeps
      // until there is something to read, where a bare retry would spin.
      pollfd p{read_fd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
}

bool make_termination_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

bool install_termination_signals(std::function<void()> on_signal) {
  int fds[2];
  if (!make_termination_pipe(fds)) return false;
  g_write_fd.store(fds[1]);
  struct sigaction sa{};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  int read_fd = fds[0];
  try {
    std::thread([read_fd, on_signal = std::move(on_signal)] {
      pthread_setname_np(pthread_self(), "signals");
      if (wait_for_termination_byte(read_fd)) on_signal();
    }).detach();
  } catch (const std::system_error&) {
    // The handlers stay; the signals then only fill the pipe.
  }
  return true;
}

}  // namespace qm::app
