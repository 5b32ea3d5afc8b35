// A sound or film inside a package, re-encoded by the media engines in a nested job: written to
// the job's scratch folder, probed and planned like an added file, compressed, and read back
// when the result is worth keeping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_token.h"
#include "base/error.h"
#include "fs/allowed_roots.h"
#include "jobs/job_context.h"
#include "model/recipe.h"
#include "jobs/engine.h"
#include "tools/tool_context.h"

namespace qm::office {

// What the package engine hands down for nested media jobs. Valid for one compress call.
struct NestedJobContext {
  const AllowedRoots& roots;
  const ToolContext& tools;
  const CancelToken& cancel;
  const std::filesystem::path& scratch;  // the outer job's scratch folder (made when needed)
  const Engine* video = nullptr;         // the application's own engine objects; null: none
  const Engine* audio = nullptr;
  JobProgress& progress;
};

// The entry's share of the package's progress, in compressed bytes.
struct ProgressWeight {
  uint64_t before = 0;  // the entries before this one
  uint64_t weight = 0;  // this entry
  uint64_t total = 1;   // all entries
};

// The job's fraction once `bytes` of the package's `total` compressed bytes are done: the
// entries fill 0.05 to 0.85, at most 1.
double package_progress(uint64_t bytes, uint64_t total);

// New bytes; none when the entry stays as it is. Errors: the preparation's and the read-back's
// `CoreError`, "cancelled" when the job was stopped.
Expected<std::optional<std::string>> recompress_embedded_media(
    const NestedJobContext& ctx, size_t index, std::string_view name, std::string_view bytes,
    QualityMode mode, const ProgressWeight& weight);

// The file extension of the nested input: the text after the last "." of the name's last
// segment ("bin" without one), its ASCII letters and digits only, at most 8 of them.
std::string nested_extension(std::string_view name);

}  // namespace qm::office
