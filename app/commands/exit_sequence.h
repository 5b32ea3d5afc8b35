// What every way of ending the application runs on its way out.
#pragma once

#include "commands/commands.h"

namespace qm::app {

// The core's exit work (jobs cancelled, programs killed, pictures reset, the queue given 5 s,
// unclaimed temporary outputs abandoned), then the System's launcher progress and inhibitor.
// A missing core or System skips its part. Safe to run again.
void run_exit_sequence(AppState& state);

}  // namespace qm::app
