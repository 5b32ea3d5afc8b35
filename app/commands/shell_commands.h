// The shell's own commands: the eleven answered inline on the main thread, and the tool
// report and the notification check, answered from the blocking pool.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/commands.h"

namespace qm::app {

enum class CommandMode { kInline, kAsync };

// One row of the shell's table: the command's wire name, where it is answered, and its handler,
// which always answers the call.
struct ShellCommand {
  std::string_view name;
  CommandMode mode;
  void (*run)(AppState& state, std::unique_ptr<CommandCall> call);
};

// The thirteen commands, in a fixed order.
std::span<const ShellCommand> shell_commands();

// Exact, case-sensitive match; null for any other name.
const ShellCommand* find_shell_command(std::string_view name);

// "settings.json" joined to QUILLMARK_DATA_DIR when that is set and not empty, else the bare
// name, which the key-value store places in the data folder.
std::string settings_file_path();

}  // namespace qm::app
