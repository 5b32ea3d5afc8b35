// The core as the shell (and the test harness) sees it: build it once, hand operations to
// dispatch, answer the shell's few direct questions, and run the exit sequence before the
// process ends.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmark/engines.h"
#include "quillmark/error.h"
#include "quillmark/events.h"
#include "quillmark/tools.h"

namespace qm {

struct Core;
using SharedCore = std::shared_ptr<Core>;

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
// The same, its reply as compact JSON text (invalid UTF-8 replaced): an itemsAdd's records are
// written as text without building the JSON value.
Expected<std::string> dispatch_text(const SharedCore& core, std::string_view op,
                                    nlohmann::json args);

// The exit sequence: cancels every job, kills every running external program, runs
// `reset_pictures` when given, waits at most 5 s for the queue to become idle and, only when it
// is still busy, abandons the journal entries of jobs that had not begun finalising. Returns
// whether the queue became idle.
bool core_exit_work(Core& core, const std::function<void(Core&)>& reset_pictures = {});

// True once the job queue is idle; false when it is still busy 5 s after the call.
bool core_wait_idle(Core& core);

// True when `path` is a listed item's path, or the output path of a stored result or plan.
// Paths are compared by their lossy UTF-8 text, letter case kept. Takes the core state lock.
bool is_item_path(Core& core, std::string_view path);

// The backups folder, created with its parents when missing; its path as text.
Expected<std::string> ensure_backups_folder(Core& core);

}  // namespace qm
