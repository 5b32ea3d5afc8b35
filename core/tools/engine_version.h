// The versions of the external programs and ffmpeg's encoder and filter names, for the tool
// report and the media engine's capability record. Nothing is cached.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel_token.h"
#include "tools/engine_locator.h"
#include "tools/tool_report.h"
#include "tools/run_error.h"
#include "tools/tool_context.h"

namespace qm {

struct ToolInfo {
  std::string name;             // as asked: "ffmpeg", "ffprobe", "gifsicle", "pngquant"
  std::filesystem::path path;   // where locate_tool found it
  std::string version;          // may be empty
  std::vector<std::string> encoders;  // ffmpeg only, in listing order
  std::vector<std::string> filters;   // ffmpeg only, in listing order
};

// Runs `program` with `args` to completion through run_program (stdin at end of file, environment
// inherited, registered in ctx.children) and returns its standard output, invalid UTF-8
// replaced. Errors: spawn ("could not run {}: {}"); failed with the first line of standard
// error, trimmed, or "non-zero exit"; failed "no answer within {n} s" once `timeout` passed;
// cancelled.
RunResult<std::string> run_tool_output(const ToolContext& ctx, const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const CancelToken& cancel,
                                       std::chrono::milliseconds timeout = kToolOutputTimeout);

// run_tool_output for a version or listing run, tried once more when it found no answer within
// `timeout`: on a loaded machine a first run can miss its bound, and one slow start must not
// mark a tool unavailable.
RunResult<std::string> run_listing(const ToolContext& ctx, const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const CancelToken& cancel,
                                   std::chrono::milliseconds timeout = kToolOutputTimeout);

// The version in a tool's first output line, or none ("no version line"): gifsicle's
// "LCDF Gifsicle 1.93" -> third word; a bare dotted number -> the line; otherwise the word after
// "version", cut before "-http"; when no word is "version", the first word.
std::optional<std::string> version_from_line(std::string_view line);

// Locates `tool` with ctx.locator, asks it for its version ("--version" for gifsicle and
// pngquant, "-version" otherwise) and, for ffmpeg, reads its encoder and filter listings. Each
// run is bounded by `timeout` (a run that finds no answer in time is tried once more) and ends
// on `cancel`.
RunResult<ToolInfo> engine_version(const ToolContext& ctx, std::string_view tool,
                                   const CancelToken& cancel,
                                   std::chrono::milliseconds timeout = kToolOutputTimeout);

// Names of an ffmpeg "-encoders" or "-filters" listing, in order.
std::vector<std::string> parse_ffmpeg_listing(std::string_view text);

std::set<std::string> name_set(const std::vector<std::string>& names);

// One report object for a probe's result.
nlohmann::ordered_json engines_info_entry(std::string_view tool, const RunResult<ToolInfo>& info);

}  // namespace qm
