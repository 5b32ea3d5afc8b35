// The core's event sink in the application: queue-state events drive the System's run
// tracking first, then every event goes to the page under its wire name.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmark/events.h"
#include "system/system.h"

namespace qm::app {

// Hands one named event to every web view; never fails visibly.
using PublishEvent = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// `system` may be null: run tracking is then skipped.
SharedEventSink emit_core_event(std::shared_ptr<System> system, PublishEvent publish);

}  // namespace qm::app
