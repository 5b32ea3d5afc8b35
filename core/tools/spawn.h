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
};

// posix_spawn of `program` (no PATH search) with `args` after argv[0]: standard input from
// /dev/null, standard output and error on fresh pipes, every other descriptor closed, all
// signals at their default and none blocked, and a process group of its own whose id is the
// child's pid. The working folder is inherited, and so is the environment, with `env_add`
// ("NAME=value" entries) put in place of same-named variables. With `data_pipe` the child's
// descriptor 3 is a third pipe (for bulk output such as ffmpeg's "pipe:3"). Returns 0 or an
// errno value.
int spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args,
                SpawnedChild& out, const std::vector<std::string>& env_add = {},
                bool data_pipe = false);

// The status text of a waitpid status: "exit status: 3", "signal: 9 (SIGKILL)", with
// " (core dumped)" appended when a core was written.
std::string wait_status_text(int wait_status);

}  // namespace qm
