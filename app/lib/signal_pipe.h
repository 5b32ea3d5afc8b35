// Turns SIGTERM, SIGINT and SIGHUP into one exit request through a self-pipe.
#pragma once

#include <functional>

namespace qm::app {

// Creates the pipe (close-on-exec, non-blocking write end), installs the handlers and starts
// the detached thread "signals", which calls `on_signal` once, on the first signal.
// Answers false when the pipe cannot be made: the signals then keep their default action.
bool install_termination_signals(std::function<void()> on_signal);

// The self-pipe: both ends close-on-exec and non-blocking, so no spawned tool inherits it and
// a burst of signals never blocks the handler.
bool make_termination_pipe(int fds[2]);

// The read end's loop: one byte ends it with true; end of file or an error with false.
bool wait_for_termination_byte(int read_fd);

}  // namespace qm::app
