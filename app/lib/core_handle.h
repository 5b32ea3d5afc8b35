// The registered core as the shell's commands and exit reach it.
#pragma once

#include <memory>

#include "lib/commands.h"
#include "quillmark/core.h"

namespace qm::app {

// The picture side's exit reset: request tokens cancelled, stored previews dropped, the
// "preview" and "frames" folders removed (failures ignored). The thumbnail cache stays.
void reset_pictures(Core& core);

// Wraps the shared core for the commands: dispatch, the exit work with the picture reset,
// the session-path test and the backups folder.
std::shared_ptr<CoreHandle> core_handle(SharedCore core);

}  // namespace qm::app
