// itemsList, itemsClear and itemsRemove.
#include <mutex>
#include <set>

#include "jobs/job_queue.h"
#include "service/core.h"
#include "service/items_add.h"
#include "service/replan.h"

namespace qm {

nlohmann::json items_list(Core& core) {
  std::vector<Item> items;
  std::vector<Plan> plans;
  std::vector<Result> results;
  std::vector<std::pair<std::string, nlohmann::json>> overrides;
  {
    // One lock spans all four copies, so the lists describe the same moment. The JSON is built
    // from them after the lock is released, which keeps a long list from holding up other users of
    // the state.
    std::lock_guard lock(core.state->lock);
    const CoreState& state = core.state->state;
    items = state.items;
    plans = plans_in_item_order(state);
    results = results_in_item_order(state);
    overrides = overrides_in_item_order(state);
  }
  nlohmann::json reply_results = nlohmann::json::array();
  for (const Result& r : results) reply_results.push_back(serialize_result(r));
  return nlohmann::json{{"items", serialize_item(items)},
                        {"plans", serialize_plan(plans)},
                        {"results", std::move(reply_results)},
                        {"overrides", serialize_overrides(overrides)}};
}

void items_clear(Core& core) {
  core.scans.cancel_all();
  cancel_jobs(*core.queue, nullptr);  // before the state lock: the two are never held together
  std::lock_guard lock(core.state->lock);
  CoreState& state = core.state->state;
  // Whatever is not carried over below starts anew, so a field that must survive a clear needs its
  // own line here. Keeping the counters stops ids from repeating: at item number 8, the next item
  // still takes 8, not 1. The revision goes on too, from 41 to 42.
  CoreState fresh = core_state_new();
  fresh.recipe = std::move(state.recipe);
  fresh.next_item_number = state.next_item_number;
  fresh.next_root_number = state.next_root_number;
  fresh.revision = state.revision + 1;
  state = std::move(fresh);
}

void items_remove(Core& core, const std::vector<std::string>& ids) {
  const std::set<std::string> gone(ids.begin(), ids.end());
  // An empty request ends here, with no job cancelled and nothing re-planned.
  if (gone.empty()) return;
  cancel_jobs(*core.queue, &gone);
  std::lock_guard lock(core.state->lock);
  CoreState& state = core.state->state;
  std::erase_if(state.items, [&](const Item& item) { return gone.count(item.id) > 0; });
  for (const std::string& id : gone) {
    state.plans.erase(id);
    state.results.erase(id);
    state.overrides.erase(id);
    state.forced.erase(id);
  }
  // Erasing shifts the later items, so the lookups are rebuilt before the re-plan.
  reindex_items(state);
  replan_items(core, state);
}

}  // namespace qm
