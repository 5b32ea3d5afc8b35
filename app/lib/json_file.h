// Whole-file JSON writes through replace_file_atomic: a hidden temporary sibling, flushed,
// renamed over the target.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "quillmark/error.h"

namespace qm::app {

Status write_json_file(const std::string& path, const nlohmann::json& value);

// Absent (discarded) when the file is missing or is not JSON.
nlohmann::json read_json_file(const std::string& path);

}  // namespace qm::app
