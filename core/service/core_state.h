// The core's mutable state: only ever touched under the core state lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/job_result.h"
#include "model/item.h"
#include "model/plan.h"
#include "model/recipe.h"

namespace qm {

struct CoreState {
  Recipe recipe;                                    // the list recipe
  std::vector<Item> items;                          // in the order they were added
  std::unordered_map<std::string, std::size_t> item_index;  // item id -> position in items
  std::unordered_map<std::string, std::string> path_index;  // path key -> item id
  std::map<std::string, nlohmann::json> overrides;  // item id -> merge patch over the recipe
  std::map<std::string, Plan> plans;                // item id -> its current plan
  std::map<std::string, Result> results;            // item id -> its last result
  std::set<std::string> forced;                     // marked by redo
  std::uint64_t next_item_number = 0;
  std::uint64_t next_root_number = 0;
  // Raised by every change that can alter a plan (items, recipe, overrides, forced, plans), so
  // that plans made outside the lock are stored only over the state they were made from.
  std::uint64_t revision = 0;
};

// The default recipe, no items, empty maps and sets, both counters 0.
inline CoreState core_state_new() { return CoreState{}; }

// The state with its lock, shared by the core and the queue's result recorder.
struct LockedCoreState {
  std::mutex lock;
  CoreState state;
};

using SharedCoreState = std::shared_ptr<LockedCoreState>;

}  // namespace qm
