// The shell's own commands: the eleven answered inline on the main thread, and the tool
// report and the notification check, answered from the blocking pool.
#pragma once

#include <memory>

#include "lib/commands.h"

namespace qm::app {

// Answers one call of a shell command (`cmd` is one of the thirteen); always answers.
void run_shell_command(AppState& state, const CommandInfo& cmd,
                       std::unique_ptr<CommandCall> call);

// True for the thirteen commands above.
bool is_shell_command(std::string_view name);

// "settings.json" joined to QUILLMARK_DATA_DIR when that is set and not empty, else the bare
// name, which the key-value store places in the data folder.
std::string settings_file_path();

}  // namespace qm::app
