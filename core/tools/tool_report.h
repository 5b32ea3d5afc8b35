// The report of what each external program is, and the bound of its version and listing runs.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

namespace qm {

// The bound of one version or listing run. These print and exit at once on an idle machine; the
// bound is a long probe's, so a busy machine does not make a tool look unavailable.
inline constexpr std::chrono::milliseconds kToolOutputTimeout{60000};

// The engines_info report: one object per tool (ffmpeg, ffprobe, gifsicle, pngquant) with the
// keys name, ok, path, version, encoders, filters, error in this order. Runs every probe, each
// with a fresh locator from the environment (QUILLMARK_ENGINES_DIR is read each time), and each
// run bounded by `bound`.
nlohmann::ordered_json engines_info(std::chrono::milliseconds bound = kToolOutputTimeout);

}  // namespace qm
