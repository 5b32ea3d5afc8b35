// The core as the shell (and the test harness) sees it: build it once, hand operations to
// dispatch, and run the exit sequence before the process ends.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmark/engine.h"
#include "base/error.h"
#include "model/events.h"
#include "tools/engine_locator.h"

namespace qm {

struct Core;
using SharedCore = std::shared_ptr<Core>;

// The five engine objects; an absent one is simply not registered.
struct CoreEngines {
  SharedEngine video;   // registered under its own name ("video")
  SharedEngine audio;   // registered under its own name ("audio")
  SharedEngine image;   // registered as "image"
  SharedEngine pdf;     // registered as "pdf"
  SharedEngine office;  // registered as "office"
};

struct CoreSetup {
  std::string data_folder;   // as chosen; created with its parents
  std::string cache_folder;  // as chosen; created with its parents
  EngineLocator locator;
  SharedEventSink sink;
  CoreEngines engines;
};

// Builds the core in its fixed construction order. Fails with the "io" error of a folder that
// cannot be created, or the error of resolving it or adding it as an allowed folder.
Expected<SharedCore> core_new(CoreSetup setup);

// One operation of `dispatch`: its camelCase name and the snake_case name of the shell command
// that forwards it ("itemsAdd", "items_add").
struct OperationName {
  std::string_view name;
  std::string_view command;
};

// Every operation `dispatch` answers, in a fixed order.
std::span<const OperationName> operation_names();

// Runs one operation: the camelCase name and the raw JSON argument value. Never throws.
Expected<nlohmann::json> dispatch(const SharedCore& core, std::string_view op,
                                  nlohmann::json args);

// The exit sequence: cancels every job, kills every running external program, runs
// `reset_pictures` when given, waits at most 5 s for the queue to become idle and, only when it
// is still busy, abandons the journal entries of jobs that had not begun finalising. Returns
// whether the queue became idle.
bool core_exit_work(Core& core, const std::function<void(Core&)>& reset_pictures = {});

}  // namespace qm
