// What every external-program run needs. A value; its copies share the registry, the counter
// and the allowed roots.
#pragma once

#include <chrono>
#include <functional>

#include "fs/allowed_roots.h"
#include "tools/child_registry.h"
#include "tools/engine_locator.h"

namespace qm {

// Called on the reading thread every kToolTickPeriod or so while a tool runs, whether it writes
// or not: lets a caller speak for a tool that has gone quiet.
using ToolTick = std::function<void()>;
inline constexpr std::chrono::milliseconds kToolTickPeriod{100};

struct ToolContext {
  EngineLocator locator;           // a copy of the core's locator
  SharedChildRegistry children;    // the running external programs
  SharedChildCounter child_counter;  // numbers the programs as run_tool registers them
  SharedRoots roots;               // the core's allowed folders
  ToolTick tick;                   // every run made with this context ticks it too; may be empty
};

// A context with a fresh registry and counter (child_registry_new).
inline ToolContext tool_context_new(EngineLocator locator, SharedRoots roots) {
  auto handles = child_registry_new();
  return ToolContext{std::move(locator), std::move(handles.registry), std::move(handles.counter),
                     std::move(roots), {}};
}

}  // namespace qm
