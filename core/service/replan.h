// Re-planning of the listed items in one pass, and the small ordered reads over the core state.
// Everything here runs with the core state lock held by the caller and takes no core lock itself
// (folder listings take the allowed-folders lock inside the guarded check).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/allowed_roots.h"
#include "model/job_result.h"
#include "base/error.h"
#include "service/core_state.h"
#include "model/plan.h"

namespace qm {

struct Core;

// Output names given out during one re-planning pass, and the folder listings made for it, so
// that two plans never share a name and each folder is listed at most once per pass. Paths are
// compared by their exact text (file names are case-sensitive here). Single-threaded.
class NameClaims {
 public:
  explicit NameClaims(const AllowedRoots& roots) : roots_(roots) {}

  // Adds the path to the claimed set; an absent path is ignored.
  void claim(const std::optional<std::string>& path);

  // Taken when claimed in this pass or present in its folder. The folder is listed through the
  // guarded listing on first use; a listing that fails counts as an empty folder.
  bool taken(const std::filesystem::path& candidate);

  // How many folders were listed (a pass lists each at most once).
  std::size_t folders_listed() const { return folders_.size(); }

 private:
  const AllowedRoots& roots_;
  std::unordered_map<std::string, std::unordered_set<std::string>> folders_;  // folder -> names
  std::unordered_set<std::string> claimed_;
};

// The item's effective recipe: the list recipe with its override applied; an override that no
// longer validates is ignored (and kept).
Recipe apply_override(const CoreState& state, const std::string& id);

// Re-plans the items of `ids` (every item when absent) in list order and stores their plans.
// Plans outside the set keep their output names, and the pass avoids them. Cannot fail.
void replan_items(const AllowedRoots& roots, CoreState& state,
                  const std::set<std::string>* ids = nullptr);
void replan_items(Core& core, CoreState& state, const std::set<std::string>* ids = nullptr);

// A re-planning pass whose name tests (folder listings) run without the core state lock:
// prepared under the lock from copies of its inputs, run outside it, stored under it again.
// Plans come out as replan_items would make them over the same state and folders.
struct ReplanPass {
  std::uint64_t revision = 0;
  std::vector<Item> owned;          // copies of listed items (start)
  std::vector<const Item*> items;   // the pass's items, in list order
  std::vector<Recipe> recipes;      // effective recipe of each item
  std::vector<bool> forced;
  std::vector<std::string> claimed;  // output paths of the plans outside the pass
  std::vector<Plan> plans;           // made by run_replan, one per item
};

// Under the lock: the listed items of `ids`, in list order.
ReplanPass prepare_replan(const CoreState& state, const std::set<std::string>& ids);
// Under the lock: items about to be appended as one block (itemsAdd), which the caller keeps
// alive and unchanged until the commit; every listed plan is claimed.
ReplanPass prepare_replan_new(const CoreState& state, const std::vector<Item>& items);
// Without the lock.
void run_replan(const AllowedRoots& roots, ReplanPass& pass);
// Under the lock: stores the plans when the state is still the one the pass was prepared from
// (true); otherwise stores nothing (false) and the caller re-plans under the lock.
bool commit_replan(CoreState& state, ReplanPass& pass);

// Ordered reads; all return copies.
std::vector<Plan> plans_in_item_order(const CoreState& state);
std::vector<Result> results_in_item_order(const CoreState& state);
std::vector<std::pair<std::string, nlohmann::json>> overrides_in_item_order(
    const CoreState& state);
// The plans of the ids in the given order; ids without a plan are left out.
std::vector<Plan> plans_for_ids(const CoreState& state, const std::vector<std::string>& ids);
// The same, or "not_found", "no item {id}" for the first id without a plan.
Expected<std::vector<Plan>> plans_for_ids_strict(const CoreState& state,
                                                 const std::vector<std::string>& ids);
// The listed item with this id, through the id index; null when there is none.
const Item* find_item(const CoreState& state, const std::string& id);

// {"id", "patch"} objects, in item order.
nlohmann::json serialize_overrides(
    const std::vector<std::pair<std::string, nlohmann::json>>& overrides);

// The path's last component when it is a normal name, else the empty text.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace qm
