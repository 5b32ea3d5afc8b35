// Hands a link to the system's default handler.
#pragma once

#include <string>

namespace qm::app {

// Main thread. Answers false when no handler took it.
bool open_with_system(const std::string& uri);

}  // namespace qm::app
