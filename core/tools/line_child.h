// A helper program kept running for many requests: one line in, one line out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_token.h"
#include "base/error.h"
#include "platform/unique_fd.h"
#include "tools/child_registry.h"
#include "tools/tool_context.h"

namespace qm {

// The longest answer line a LineChild takes: a program writing more is ended as failed.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// Starts `program` with `args` at the first request and keeps it for the next ones. Each request
// is one line on its standard input, answered by one line on its standard output; its standard
// error is read and dropped. A request that is cancelled, runs out of time or finds the program
// gone ends the program (its whole process group); the next request starts a new one. Like
// run_program's children it is registered in ctx.children while it runs and dies with the thread
// that started it: use an object from one thread only.
class LineChild {
 public:
  LineChild(ToolContext ctx, std::filesystem::path program, std::vector<std::string> args,
            std::size_t max_answer = kMaxAnswerBytes);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Sends `request` (no newline in it) and returns the answer line without its newline.
  // Errors: "cancelled" once `cancel` is set; "engine_failed" "{program}: no answer within
  // {n} s" with *timed_out set after `timeout`; "engine_failed" "{program}: {wait status}" when
  // it ended without an answer; "engine_failed" "{program}: answer over {n} bytes" when its
  // line runs past `max_answer` (the program is ended); "engine_run" when it could not be
  // started.
  Expected<std::string> ask(std::string_view request, const CancelToken& cancel,
                            std::chrono::milliseconds timeout, bool* timed_out = nullptr);

  // Whether a program is running (started and not ended by a failed request).
  bool running() const { return child_ != nullptr; }
  // The processes started so far.
  std::uint64_t starts() const { return starts_; }

 private:
  Status start();
  // Kills and reaps the program; returns its wait status text.
  std::string end(bool kill);

  ToolContext ctx_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::size_t max_answer_;
  SharedChild child_;
  std::uint64_t number_ = 0;
  UniqueFd in_, out_, err_;
  std::string pending_;  // bytes read after the last answer line
  std::uint64_t starts_ = 0;
};

}  // namespace qm
