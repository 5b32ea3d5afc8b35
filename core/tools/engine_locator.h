// Where the external programs (ffmpeg, ffprobe, gifsicle, pngquant) are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/run_error.h"

namespace qm {

// Built once at start-up and copied by value into every holder.
struct EngineLocator {
  std::string target_triple;                         // e.g. "x86_64-unknown-linux-gnu"
  std::optional<std::filesystem::path> engines_dir;  // QUILLMARK_ENGINES_DIR when set, not empty
  std::optional<std::filesystem::path> exe_dir;      // folder of the running executable
  std::vector<std::filesystem::path> search_path;    // absolute PATH entries, in order
};

// The target triple this program was built for.
std::string host_target_triple();

// Reads QUILLMARK_ENGINES_DIR, /proc/self/exe and PATH.
EngineLocator engine_locator_new();

// With an engines folder E: E/T, then E/T-<triple>, and nothing else. Without one: X/T for the
// executable folder X, then D/T for every PATH folder D. The first candidate that is (after
// following links) a regular file with an execute bit wins; otherwise not_found listing every
// candidate in the order tried.
RunResult<std::filesystem::path> locate_tool(const EngineLocator& locator, std::string_view tool);

}  // namespace qm
