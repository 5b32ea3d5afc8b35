// The one process runner for every external program: confined path arguments, its own process
// group, standard output as it comes, the tail of standard error, cancellation through a token,
// an optional time bound, and every child in the registry while it runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_token.h"
#include "base/error.h"
#include "tools/tool_context.h"

namespace qm {

// Receives one line of standard output, without its "\n" (and a "\r" directly before it).
using ToolLineHandler = std::function<void(std::string_view line)>;
// Receives raw bytes of one output pipe as they are read.
using ToolBytesHandler = std::function<void(std::string_view bytes)>;

// Takes the bytes of a bulk output pipe straight into the caller's memory: `room` gives where
// the next read may write (never empty), `took` how many bytes arrived there. Both run on the
// thread that reads; `took` may wait, checking the run's cancel token.
struct ToolDataSink {
  std::function<std::span<char>()> room;
  std::function<void(std::size_t)> took;
  explicit operator bool() const { return static_cast<bool>(room); }
};

// Standard-error lines kept by run_tool: the last this many.
inline constexpr std::size_t kKeptStderrLines = 20;

// The most standard-error lines a failure message carries (the last non-blank ones), and its
// bound in bytes, the newest text kept.
inline constexpr std::size_t kFailureReasonLines = 3;
inline constexpr std::size_t kFailureReasonBytes = 400;

// The reason of a failed run from its kept standard-error lines: the last non-blank ones joined
// with " / ", cut to kFailureReasonBytes from the front ("…" first); empty when all are blank.
std::string failure_reason(const std::vector<std::string>& lines);

// The processors a run kept busy: its processor seconds (user and system, its threads' and its
// reaped children's) and the most processors it used at once over any kUsageWindow of its run,
// read off its process times as it ran; each 0 when not known (the peak of a shorter run).
struct ToolUsage {
  double processor_seconds = 0;
  double peak_parallelism = 0;
};
inline constexpr std::chrono::milliseconds kUsageWindow{500};
inline constexpr std::chrono::milliseconds kUsageSamplePeriod{50};

// How a run_program call ended.
struct ProgramRun {
  enum class End : uint8_t {
    exited,       // the child ended by itself (or was killed from outside); see wait_status
    cancelled,    // the token was set: the group was killed
    timed_out,    // the time bound passed: the group was killed
    not_started,  // the program could not be started
    wait_failed,  // its status could not be collected
    no_thread,    // the watchdog thread could not be started; the child was killed
  };
  End end = End::exited;
  int wait_status = 0;  // exited: the waitpid status
  std::string error;    // not_started, wait_failed, no_thread: the system's error text
  ToolUsage usage{};    // exited, cancelled, timed_out
};

// The mechanism under run_tool and run_tool_output. Starts `program` (no PATH search) with
// `args`: standard input from /dev/null, standard output and error on pipes, a process group of
// its own, killed when this process dies (spawn_piped); registers it in ctx.children until its
// status is collected; hands the bytes of each pipe to `on_out` / `on_err` (either may be empty)
// on the calling thread, which returns only once the child is reaped. A set `cancel` or an
// elapsed `timeout` kills the whole group within 20 ms. With `on_data` the child's descriptor 3
// is a third pipe read straight into the sink's memory. `on_tick` (may be empty), then ctx.tick,
// run between reads and while the child is awaited (ToolTick). The run's usage is sampled every
// kUsageSamplePeriod while it runs.
ProgramRun run_program(const ToolContext& ctx, const std::filesystem::path& program,
                       const std::vector<std::string>& args, const CancelToken& cancel,
                       std::optional<std::chrono::milliseconds> timeout,
                       const ToolBytesHandler& on_out, const ToolBytesHandler& on_err,
                       const std::vector<std::string>& env_add = {},
                       const ToolDataSink& on_data = {}, const ToolTick& on_tick = {});

// "no answer within 60 s" (whole seconds) or "no answer within 250 ms".
std::string no_answer_text(std::chrono::milliseconds timeout);

// A time bound for one run_tool call; `expired` tells the caller the bound ended the run.
struct ToolDeadline {
  std::chrono::milliseconds limit;
  bool expired = false;
};

// Checks every path in `paths` (1 to 3 files the command line reads or writes) against the
// allowed folders and ffmpeg's and ffprobe's inputs with check_media_inputs_confined before
// anything starts; locates `tool`, runs it with `args` and hands each standard-output line to
// `on_line` (may be empty) on the calling thread. Lines are decoded as UTF-8, invalid bytes
// replaced. A cancel kills the tool's whole process group within 20 ms.
// Returns the last 20 standard-error lines, oldest first, or a CoreError: the path check's own
// error, "engine_missing", "engine_run", "engine_failed" for a non-zero exit ("{program file
// name}: {failure_reason, or 'exited with exit status: N'}"; the whole command line goes to the
// log on standard error only) or past `deadline` ("{program} {args}: no answer within {n} s"),
// "cancelled", or "internal" when no thread could be started. `env_add` ("NAME=value" entries)
// is added to the inherited environment, replacing same-named variables. `on_data` takes the
// bytes the tool writes to its descriptor 3, `on_tick` runs between reads (run_program). `usage`,
// when given, receives the run's ToolUsage once it has ended by itself.
Expected<std::vector<std::string>> run_tool(const ToolContext& ctx, std::string_view tool,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& paths,
                                            const CancelToken& cancel,
                                            const ToolLineHandler& on_line,
                                            ToolDeadline* deadline = nullptr,
                                            const std::vector<std::string>& env_add = {},
                                            const ToolDataSink& on_data = {},
                                            const ToolTick& on_tick = {},
                                            ToolUsage* usage = nullptr);

}  // namespace qm
