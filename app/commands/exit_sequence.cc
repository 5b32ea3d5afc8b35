/*
 * Winds down the registered core first, then the System, skipping whichever is null.
 */
#include "commands/exit_sequence.h"

namespace qm::app {

void run_exit_sequence(AppState& state) {
  if (auto core = state.core(); core && core->exit_work) core->exit_work();
  if (auto system = state.system()) system->release_for_exit();
}

}  // namespace qm::app
