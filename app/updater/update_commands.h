// The updater's, the relaunch's and the support prompt's commands, answered from the blocking
// pool.
#pragma once

#include <memory>
#include <string_view>

#include "lib/commands.h"

namespace qm::app {

// True for update_status, update_check, update_install, app_relaunch, support_status,
// support_dismiss and support_open.
bool is_update_command(std::string_view name);

// Answers one call of those commands; always answers.
void run_update_command(AppState& state, const CommandInfo& cmd,
                        std::unique_ptr<CommandCall> call);

}  // namespace qm::app
