/*
 * Runs a named operation on the core with a JSON argument value and answers with its reply, either
 * as JSON or as text. Both entry points first pass the call through one check, which finds the
 * operation's table row and refuses arguments nested too deeply. The row's handler then reads the
 * arguments, calls the service function and turns its result into the reply. Failures travel back
 * as Expected values, and a standard exception thrown by a handler becomes an internal error. The
 * published list of names is copied from the same table, so it cannot drift from what can be
 * called.
 */
#include <array>
#include <utility>

#include "quillmark/core.h"
#include "service/core.h"
#include "service/backups_ops.h"
#include "service/dispatch_args.h"
#include "service/housekeeping.h"
#include "service/items_add.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "service/preview_encode.h"
#include "service/recipe_ops.h"
#include "service/restore.h"
#include "service/runs.h"

namespace qm {

namespace {

using json = nlohmann::json;

// One row per operation: its names, and the handler that reads the argument record (a failure
// ends the call there) and runs the operation.
struct OperationRow {
  OperationName names;
  // Must be set in every row: both entry points call it without a null test, whereas run_text is
  // tested first.
  Expected<json> (*run)(Core& core, json args);
  // The reply written as text directly, where that saves building it (null: `run`'s, dumped).
  Expected<std::string> (*run_text)(Core& core, json args) = nullptr;
};

// Adding a row makes an operation both callable and listed, because the lookup and operation_names
// read this table. The lambdas capture nothing, which is what lets them convert to plain function
// pointers.
constexpr OperationRow kOperations[] = {
    {{"itemsAdd", "items_add"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(PathsArgs a, read_paths_args(args));
       return items_add(core, a.paths);
     },
     [](Core& core, json args) -> Expected<std::string> {
       // Reads the same record as the JSON handler above, so both forms refuse the same arguments;
       // a change to one has to be made to the other.
       QM_ASSIGN_OR_RETURN(PathsArgs a, read_paths_args(args));
       return items_add_text(core, a.paths);
     }},
    {{"itemsRemove", "items_remove"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(IdsArgs a, read_ids_args(args));
       items_remove(core, a.ids);
       // JSON null is a successful reply without content, not an error.
       return json(nullptr);
     }},
    {{"itemsClear", "items_clear"},
     [](Core& core, json args) -> Expected<json> {
       QM_TRY(read_no_args(args));
       items_clear(core);
       return json(nullptr);
     }},
    {{"itemsList", "items_list"},
     [](Core& core, json args) -> Expected<json> {
       QM_TRY(read_no_args(args));
       return items_list(core);
     }},
    {{"recipeGet", "recipe_get"},
     [](Core& core, json args) -> Expected<json> {
       QM_TRY(read_no_args(args));
       return get_recipe(core);
     }},
    {{"recipeSet", "recipe_set"},
     [](Core& core, json args) -> Expected<json> { return set_recipe(core, args); }},
    {{"overrideSet", "override_set"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(OverrideArgs a, read_override_args(args));
       QM_ASSIGN_OR_RETURN(std::vector<Plan> plans, set_override(core, a.ids, a.patch));
       return serialize_plan(plans);
     }},
    {{"plans", "plans"},
     [](Core& core, json args) -> Expected<json> {
       // Absent or null ids arrive as an empty optional and an empty list as a filled one, so
       // plans_for can tell the two apart.
       QM_ASSIGN_OR_RETURN(OptIdsArgs a, read_opt_ids_args(args));
       QM_ASSIGN_OR_RETURN(std::vector<Plan> plans, plans_for(core, a.ids));
       return serialize_plan(plans);
     }},
    {{"start", "start"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(OptIdsArgs a, read_opt_ids_args(args));
       QM_ASSIGN_OR_RETURN(QueueState s, start_items(core, a.ids, false));
       return serialize_queue_state(s);
     }},
    {{"stop", "stop"},
     [](Core& core, json args) -> Expected<json> {
       // Only absent or null ids mean everything: {"ids": []} gives a filled optional holding no
       // ids, and the scans then keep running.
       QM_ASSIGN_OR_RETURN(OptIdsArgs a, read_opt_ids_args(args));
       if (!a.ids) core.scans.cancel_all();  // stopping everything stops the scans too
       return serialize_queue_state(stop_items(core, a.ids));
     }},
    {{"redo", "redo"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(IdsArgs a, read_ids_args(args));
       QM_ASSIGN_OR_RETURN(QueueState s, redo_items(core, a.ids));
       return serialize_queue_state(s);
     }},
    {{"restore", "restore"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(IdsArgs a, read_ids_args(args));
       QM_ASSIGN_OR_RETURN(std::vector<Result> results, restore_items(core, a.ids));
       // Made an array up front so that an empty result list is answered with [] and not with
       // null.
       json reply = json::array();
       for (const Result& r : results) reply.push_back(serialize_result(r));
       return reply;
     }},
    {{"queueState", "queue_state"},
     [](Core& core, json args) -> Expected<json> {
       QM_TRY(read_no_args(args));
       return serialize_queue_state(queue_state_snapshot(*core.queue));
     }},
    {{"housekeeping", "housekeeping"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(HousekeepingArgs a, read_housekeeping_args(args));
       QM_ASSIGN_OR_RETURN(std::uint32_t removed, run_housekeeping(core, a.days));
       return json{{"removed", removed}};
     }},
    {{"previewEncode", "preview_encode"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(PreviewArgs a, read_preview_args(args));
       return preview_encode(core, a);
     }},
    {{"backupsInfo", "backups_info"},
     [](Core& core, json args) -> Expected<json> {
       QM_TRY(read_no_args(args));
       const BackupsSize size = backups_size(core.backups);
       return json{{"bytes", size.bytes}, {"batches", size.batches}};
     }},
    {{"backupsClear", "backups_clear"},
     [](Core& core, json args) -> Expected<json> {
       // Read before the store is touched, so a call with a stray argument such as [1] removes
       // nothing.
       QM_TRY(read_no_args(args));
       // When a removal fails the reply is that error alone; batches removed before it stay gone
       // and their count is not reported.
       QM_ASSIGN_OR_RETURN(std::uint32_t removed, clear_backups(core));
       return json{{"removed", removed}};
     }},
    {{"lightLimitSet", "light_limit_set"},
     [](Core& core, json args) -> Expected<json> {
       QM_ASSIGN_OR_RETURN(LightLimitArgs a, read_light_limit_args(args));
       QM_ASSIGN_OR_RETURN(std::uint32_t limit, set_light_limit(core, a.limit));
       // Echoes what set_light_limit returned, since the argument may be null and then holds no
       // number to report.
       return json{{"limit", limit}};
     }},
};

// Exact, case-sensitive match of the operation name; null for any other name.
const OperationRow* find_operation(std::string_view name) {
  // Only names.name is compared; a row's other spelling finds nothing and is answered as an
  // unknown method.
  for (const OperationRow& row : kOperations)
    if (row.names.name == name) return &row;
  return nullptr;
}

}  // namespace

std::span<const OperationName> operation_names() {
  // Built on the first call and kept until the program ends, so the returned span stays valid. The
  // language guarantees that concurrent first calls initialise it once.
  static const auto names = [] {
    std::array<OperationName, std::size(kOperations)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kOperations[i].names;
    return out;
  }();
  return names;
}

namespace {

// The operation's row for the call, or the error that answers it.
Expected<const OperationRow*> checked_row(std::string_view op, json& args) {
  // The replacement has to reach the handler, hence the reference parameter. read_record refuses
  // null, while {} passes for records without a required field.
  if (args.is_null()) args = json::object();
  const OperationRow* row = find_operation(op);
  if (!row) return core_error(ErrorCode::unknown_method, "unknown method " + quote_text(op));
  // Before anything copies or walks the value: those recurse.
  if (!json_depth_within(args, kMaxJsonDepth)) return nested_too_deep_error();
  return row;
}

}  // namespace

Expected<json> dispatch(const SharedCore& core, std::string_view op, json args) {
  QM_ASSIGN_OR_RETURN(const OperationRow* row, checked_row(op, args));
  try {
    // Errors the handler returns pass through unchanged; the try is for what is thrown, such as
    // the JSON library's type errors.
    return row->run(*core, std::move(args));
  } catch (const std::exception& e) {
    return core_error(ErrorCode::internal, e.what());
  }
}

Expected<std::string> dispatch_text(const SharedCore& core, std::string_view op, json args) {
  QM_ASSIGN_OR_RETURN(const OperationRow* row, checked_row(op, args));
  try {
    // itemsAdd takes this path; the other rows leave run_text null, so their reply is built as
    // JSON and then dumped.
    if (row->run_text) return row->run_text(*core, std::move(args));
    QM_ASSIGN_OR_RETURN(json reply, row->run(*core, std::move(args)));
    // Dumped inside the try, so an exception thrown while writing the text also becomes an error
    // reply.
    return dump_json(reply);
  } catch (const std::exception& e) {
    return core_error(ErrorCode::internal, e.what());
  }
}

}  // namespace qm
