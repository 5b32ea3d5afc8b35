// Runs: start, stop, redo, plans, per-item overrides and the light limit. Each takes the core
// state lock and the queue lock one after the other, never together; events go out with no
// lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/job_result.h"
#include "base/error.h"
#include "service/core_state.h"
#include "model/plan.h"

namespace qm {

struct Core;

// YYYYMMDD-HHMMSS-xxxx from the UTC time and a four-digit suffix.
std::string make_batch_id(std::chrono::system_clock::time_point now, std::string_view suffix);

// Stores the result under its item id, replacing an earlier one. Caller holds the state lock.
void results_insert(CoreState& state, Result result);

// Installs the queue's result hook: under the state lock, a result is stored when its item is
// still listed. Idempotent.
void install_result_recorder(Core& core);

// start (force off) and redo's forced start: items without a result, or whose last result
// failed or was cancelled (every listed one when forced), that have no job yet. Skips get their
// results at once; the rest become jobs. Replies the queue state after the call.
Expected<QueueState> start_items(Core& core, const std::optional<std::vector<std::string>>& ids,
                                 bool force);
Expected<QueueState> redo_items(Core& core, const std::vector<std::string>& ids);

// Cancels the queued jobs of the ids (all when absent) and sets the tokens of running ones.
QueueState stop_items(Core& core, const std::optional<std::vector<std::string>>& ids);

// The plans of the ids in the given order, or of every item in list order.
Expected<std::vector<Plan>> plans_for(Core& core,
                                      const std::optional<std::vector<std::string>>& ids);

// Merges `patch` (an object, or null to remove) into the override of each id, validates it,
// admits an output folder, stores, re-plans everything; replies the plans of the ids.
Expected<std::vector<Plan>> set_override(Core& core, const std::vector<std::string>& ids,
                                         const nlohmann::json& patch);

// 1..64, or the machine's worker count when absent; replies the limit now in force.
Expected<std::uint32_t> set_light_limit(Core& core, std::optional<std::uint32_t> limit);

}  // namespace qm
