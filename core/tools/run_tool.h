// Runs one external program for a job: confined path arguments, its own process group, standard
// output line by line, the tail of standard error, and cancellation through the job's token.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_token.h"
#include "base/error.h"
#include "tools/tool_context.h"

namespace qm {

// Receives one line of standard output, without its "\n" (and a "\r" directly before it).
using ToolLineHandler = std::function<void(std::string_view line)>;

// Standard-error lines kept by run_tool: the last this many.
inline constexpr std::size_t kKeptStderrLines = 20;

// Checks every path in `paths` (1 to 3 files the command line reads or writes) against the
// allowed folders before anything starts, locates `tool`, runs it with `args` and hands each
// standard-output line to `on_line` (may be empty) on the calling thread. Lines are decoded as
// UTF-8, invalid bytes replaced. A cancel kills the tool's whole process group within 20 ms.
// Returns the last 20 standard-error lines, oldest first, or a CoreError: the path check's own
// error, "engine_missing", "engine_run", "engine_failed" ("{program} {args}: {last stderr line
// or 'exited with exit status: N'}"), "cancelled", or "internal" when no thread could be
// started. The child is registered in ctx.children while it runs.
Expected<std::vector<std::string>> run_tool(const ToolContext& ctx, std::string_view tool,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& paths,
                                            const CancelToken& cancel,
                                            const ToolLineHandler& on_line);

}  // namespace qm
