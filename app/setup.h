// The setup hook: the core with its engines, retention and housekeeping, and the termination
// signals. The command-line paths arrive as the application's first open request.
#pragma once

#include <memory>

#include "commands/commands.h"
#include "lib/folders.h"
#include "quillmark/error.h"

namespace qm::app {

class DesktopShell;
struct SupportState;

// Runs once on the main thread after window "main" exists. On failure nothing is registered.
// `fake_engines` (window tests, with --automation only) registers the test engines. Last, the
// support prompt's first day is recorded and `support` registered.
Status setup(DesktopShell& shell, AppState& state, const AppFolders& folders, bool fake_engines,
             std::shared_ptr<SupportState> support);

}  // namespace qm::app
