// The external programs (ffmpeg, ffprobe, gifsicle, pngquant): where they are found, and the
// report of what each of them is.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The bound of one version or listing run. These print and exit at once on an idle machine; the
// bound is a long probe's, so a busy machine does not make a tool look unavailable.
inline constexpr std::chrono::milliseconds kToolOutputTimeout{60000};

// The engines_info report: one object per tool (ffmpeg, ffprobe, gifsicle, pngquant) with the
// keys name, ok, path, version, encoders, filters, error in this order. Runs every probe, each
// with a fresh locator from the environment (QUILLMARK_ENGINES_DIR is read each time), and each
// run bounded by `bound`.
nlohmann::ordered_json engines_info(std::chrono::milliseconds bound = kToolOutputTimeout);

}  // namespace qm
