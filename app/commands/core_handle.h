// The registered core as the shell's commands and exit reach it.
#pragma once

#include <memory>

#include "commands/commands.h"
#include "quillmark/core.h"

namespace qm::app {

// Wraps the shared core for the commands: dispatch, the exit work with the picture reset
// (reset_pictures), the session-path test, the backups folder and the pictures.
std::shared_ptr<CoreHandle> core_handle(SharedCore core);

}  // namespace qm::app
