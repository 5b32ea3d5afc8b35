// The application's start-up: builds the shell, runs the setup hook, enters the event loop.
#pragma once

namespace qm::app {

// Never returns normally; answers the process's exit code.
int run(int argc, char** argv);

}  // namespace qm::app
