// What every external-program run needs. A value; its copies share the registry, the counter
// and the allowed roots.
#pragma once

#include "fs/allowed_roots.h"
#include "tools/child_registry.h"
#include "tools/engine_locator.h"

namespace qm {

struct ToolContext {
  EngineLocator locator;           // a copy of the core's locator
  SharedChildRegistry children;    // the running external programs
  SharedChildCounter child_counter;  // numbers the programs as run_tool registers them
  SharedRoots roots;               // the core's allowed folders
};

// A context with a fresh registry and counter (child_registry_new).
inline ToolContext tool_context_new(EngineLocator locator, SharedRoots roots) {
  auto handles = child_registry_new();
  return ToolContext{std::move(locator), std::move(handles.registry), std::move(handles.counter),
                     std::move(roots)};
}

}  // namespace qm
