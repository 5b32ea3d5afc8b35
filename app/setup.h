// The setup hook: folders, the core with its engines, retention and housekeeping, the
// command-line paths and the termination signals.
#pragma once

#include <string>
#include <vector>

#include "lib/commands.h"
#include "lib/folders.h"
#include "quillmark/error.h"

namespace qm::app {

class DesktopShell;

struct SetupResult {
  std::vector<std::string> pending_paths;  // command-line paths, for the page to take
};

// Runs once on the main thread after window "main" exists. On failure nothing is registered.
Expected<SetupResult> setup(DesktopShell& shell, AppState& state, const AppFolders& folders,
                            int argc, char** argv);

}  // namespace qm::app
