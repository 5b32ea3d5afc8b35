// Starting an external program with its output on pipes (internal to the tool runner).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qm {

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd out;  // read end of the child's standard output
  UniqueFd err;  // read end of the child's standard error
  UniqueFd data;  // read end of the child's descriptor 3, when asked for
  UniqueFd in;    // write end of the child's standard input, when asked for
};

// Starts `program` (no PATH search) with `args` after argv[0]: standard input from /dev/null,
// standard output and error on fresh pipes, every other descriptor closed, all signals at their
// default and none blocked, a process group of its own whose id is the child's pid, and SIGKILL
// as its parent-death signal, so the tool never outlives this process. The kernel sends that
// signal when the calling *thread* ends: the caller must outlive the child (run_program waits
// for it on the same thread). A clone sharing this process's memory until the exec, as
// posix_spawn does, sets the signal in the child, which then checks that its parent still lives.
// The working folder is inherited, and so is the environment, with `env_add` ("NAME=value"
// entries) put in place of same-named variables. Returns 0 or an errno value (a failed exec's
// included; that child is reaped). With `data_pipe` the child's descriptor 3 is a third pipe (for
// bulk output such as ffmpeg's "pipe:3"). With `input_pipe` standard input is a pipe whose write
// end is `in` (a child that answers requests).
int spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                SpawnedChild& out, const std::vector<std::string>& env_add = {},
                bool data_pipe = false, bool input_pipe = false);

// The status text of a waitpid status: "exit status: 3", "signal: 9 (SIGKILL)", with
// " (core dumped)" appended when a core was written.
std::string wait_status_text(int wait_status);

}  // namespace qm
