// Where the external programs (ffmpeg, ffprobe, gifsicle, pngquant) are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/tools.h"
#include "tools/run_error.h"

namespace qm {

// With an engines folder E: E/T, then E/T-<triple>, and nothing else. Without one: X/T for the
// executable folder X, then D/T for every PATH folder D. The first candidate that is (after
// following links) a regular file with an execute bit wins; otherwise not_found listing every
// candidate in the order tried.
RunResult<std::filesystem::path> locate_tool(const EngineLocator& locator, std::string_view tool);

}  // namespace qm
