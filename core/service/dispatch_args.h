// The argument records of the operations, read from the raw JSON argument value in object form
// ({"ids": [...]}) or array form ([[...]]). Failures are "invalid_args" with the reader's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm {

struct PathsArgs {
  std::vector<std::string> paths;
};

struct IdsArgs {
  std::vector<std::string> ids;
};

// Absent or null ids mean every item.
struct OptIdsArgs {
  std::optional<std::vector<std::string>> ids;
};

// A null patch removes the override; it is kept as JSON null here.
struct OverrideArgs {
  std::vector<std::string> ids;
  nlohmann::json patch;
};

struct HousekeepingArgs {
  std::optional<std::uint32_t> days;
};

struct NoArgs {};

struct LightLimitArgs {
  std::optional<std::uint32_t> limit;
};

struct PreviewArgs {
  std::string id;
  nlohmann::json patch;
};

Expected<PathsArgs> read_paths_args(const nlohmann::json& v);
Expected<IdsArgs> read_ids_args(const nlohmann::json& v);
Expected<OptIdsArgs> read_opt_ids_args(const nlohmann::json& v);
Expected<OverrideArgs> read_override_args(const nlohmann::json& v);
Expected<HousekeepingArgs> read_housekeeping_args(const nlohmann::json& v);
Expected<NoArgs> read_no_args(const nlohmann::json& v);
Expected<LightLimitArgs> read_light_limit_args(const nlohmann::json& v);
Expected<PreviewArgs> read_preview_args(const nlohmann::json& v);

}  // namespace qm
