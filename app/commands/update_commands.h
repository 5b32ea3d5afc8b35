// The updater's, the relaunch's and the support prompt's commands, answered from the blocking
// pool.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/commands.h"

namespace qm::app {

// One row of the updater's table: the command's wire name and its answer, which the dispatcher
// runs on the blocking pool.
struct UpdateCommand {
  std::string_view name;
  Expected<nlohmann::json> (*answer)(AppState& state, std::string_view name);
};

// The seven commands, in a fixed order.
std::span<const UpdateCommand> update_commands();

// Exact, case-sensitive match; null for any other name.
const UpdateCommand* find_update_command(std::string_view name);

}  // namespace qm::app
