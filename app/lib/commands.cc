/*
 * Finds named commands in a fixed table and runs them, answering each call through its reply
 * object. A command whose camelCase name is in the core's list is forwarded to the core on the
 * blocking pool; the others go to the shell or the update code. AppState holds what the commands
 * share, mostly behind one mutex, and lets core commands wait while the core is still being made.
 * After expect_core(), either set_core() or core_failed() must follow, or the waiting pool threads
 * stay blocked.
 */
#include "lib/commands.h"

#include <exception>
#include <utility>
#include <vector>

#include "quillmark/core.h"

#include "lib/blocking_pool.h"
#include "lib/shell_commands.h"
#include "support/support_state.h"
#include "thumbs/picture_request.h"
#include "updater/update_commands.h"
#include "updater/updater_state.h"

namespace qm::app {

using nlohmann::json;

namespace {

// Every command with its mode; the core's operations are forwarded by the camelCase form of
// their name, which the table below takes from the core's own list.
constexpr std::pair<std::string_view, CommandMode> kCommandModes[] = {
    {"items_add", CommandMode::kAsync},
    {"items_remove", CommandMode::kAsync},
    {"items_clear", CommandMode::kAsync},
    {"items_list", CommandMode::kAsync},
    {"recipe_get", CommandMode::kAsync},
    {"recipe_set", CommandMode::kAsync},
    {"override_set", CommandMode::kAsync},
    {"plans", CommandMode::kAsync},
    {"start", CommandMode::kAsync},
    {"stop", CommandMode::kAsync},
    {"redo", CommandMode::kAsync},
    {"restore", CommandMode::kAsync},
    {"queue_state", CommandMode::kAsync},
    {"housekeeping", CommandMode::kAsync},
    {"preview_encode", CommandMode::kAsync},
    {"backups_info", CommandMode::kAsync},
    {"backups_clear", CommandMode::kAsync},
    {"light_limit_set", CommandMode::kAsync},
    {"app_info", CommandMode::kInline},
    {"app_quit", CommandMode::kInline},
    {"dev_flags", CommandMode::kInline},
    {"dev_log", CommandMode::kInline},
    {"reveal_path", CommandMode::kInline},
    {"reveal_backups", CommandMode::kInline},
    {"reveal_notices", CommandMode::kInline},
    {"settings_path", CommandMode::kInline},
    {"system_prefs", CommandMode::kInline},
    {"take_pending_open", CommandMode::kInline},
    {"titlebar_double_click", CommandMode::kInline},
    {"notify_permission", CommandMode::kAsync},
    {"engines_info", CommandMode::kAsync},
    {"update_status", CommandMode::kAsync},
    {"update_check", CommandMode::kAsync},
    {"update_install", CommandMode::kAsync},
    {"app_relaunch", CommandMode::kAsync},
    {"support_status", CommandMode::kAsync},
    {"support_dismiss", CommandMode::kAsync},
    {"support_open", CommandMode::kAsync},
};

// Drops each underscore and capitalises the letter after it: items_add becomes itemsAdd. The
// arithmetic holds for a to z, so a lower-case letter must follow an underscore.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

const std::vector<CommandInfo>& commands() {
  // Built once on first use and not changed afterwards, so pointers into it stay valid while the
  // program runs.
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    const auto ops = operation_names();
    for (const auto& [name, mode] : kCommandModes) {
      const std::string camel = camel_case(name);
      // Stays empty when the core lists no operation of that name, which is how dispatch_command
      // tells core commands from the rest.
      std::string_view op;
      for (std::string_view o : ops)
        if (o == camel) op = o;  // the core's names live as long as the program
      out.push_back({name, mode, op});
    }
    return out;
  }();
  return table;
}

// Escapes a text as a JSON string literal's content, for the panic message.
std::string quoted(std::string_view s) { return json(std::string(s)).dump(); }

std::string missing_core_text(std::string_view name) {
  return "command " + std::string(name) + " needs the managed state `core`, which is not available yet";
}

// Queues the operation when the core is there, moves the wait itself to the pool while the core is
// pending, and rejects the call when no core is expected. In that last case the missing core is
// reported even if the payload is missing too.
void run_core_command(AppState& state, std::unique_ptr<CommandCall> call, const CommandInfo& cmd) {
  // The core is looked up before `args` is read.
  auto core = state.core();
  if (!core && state.core_pending()) {
    // Made while the page loads: the command waits for it on the pool.
    if (!call->payload) {
      call->reply->reject(ipc_error("command " + std::string(cmd.name) +
                                    " expected a JSON value for the key `args`"));
      return;
    }
    json args = take_args(*call->payload);
    // Both view text that lives as long as the program, so the task can hold them after this
    // function returns.
    std::string_view op = cmd.core_op, name = cmd.name;
    answer_on_pool(state, std::move(call),
                   [&state, op, name, args = std::move(args)](uint64_t id) mutable
                   -> Expected<json> {
                     // Blocks a pool thread instead of the caller. The state is captured by
                     // reference, so it must outlive the task.
                     auto made = state.wait_core();
                     if (!made) return ipc_error(missing_core_text(name));
                     return run_core_method(*made, op, std::move(args), id);
                   });
    return;
  }
  if (!core) {
    call->reply->reject(ipc_error(missing_core_text(cmd.name)));
    return;
  }
  if (!call->payload) {
    call->reply->reject(ipc_error("command " + std::string(cmd.name) +
                                  " expected a JSON value for the key `args`"));
    return;
  }
  json args = take_args(*call->payload);
  std::string_view op = cmd.core_op;
  answer_on_pool(state, std::move(call),
                 [core, op, args = std::move(args)](uint64_t id) mutable {
                   auto outcome = run_core_method(*core, op, std::move(args), id);
                   core.reset();  // the task's reference ends with the operation
                   return outcome;
                 });
}

}  // namespace

void AppState::set_core(std::shared_ptr<CoreHandle> core) {
  {
    std::lock_guard lk(mu_);
    // The first core is kept and a later one ignored; the pending flag is cleared either way.
    if (!core_) core_ = std::move(core);
    core_pending_ = false;
  }
  // Notified after the lock is released, so a woken waiter does not at once block on mu_.
  core_cv_.notify_all();
}

// Has no effect once a core is set, so a late call cannot make wait_core() block again.
void AppState::expect_core() {
  std::lock_guard lk(mu_);
  if (!core_) core_pending_ = true;
}

// Ends the wait without supplying a core: if none was set, wait_core() answers null and the
// waiting commands are rejected.
void AppState::core_failed() {
  {
    std::lock_guard lk(mu_);
    core_pending_ = false;
  }
  core_cv_.notify_all();
}

bool AppState::core_pending() const {
  std::lock_guard lk(mu_);
  return core_pending_;
}

// Returns at once when nothing is pending, so null means that making the core failed or that none
// was expected.
std::shared_ptr<CoreHandle> AppState::wait_core() const {
  std::unique_lock lk(mu_);
  core_cv_.wait(lk, [&] { return !core_pending_; });
  return core_;
}

// Hands out a shared reference, which keeps the core alive for the caller after the lock is
// released.
std::shared_ptr<CoreHandle> AppState::core() const {
  std::lock_guard lk(mu_);
  return core_;
}

// Keeps the first value and ignores later ones, as the updater and support setters below also do.
void AppState::set_system(std::shared_ptr<System> system) {
  std::lock_guard lk(mu_);
  if (!system_) system_ = std::move(system);
}

std::shared_ptr<System> AppState::system() const {
  std::lock_guard lk(mu_);
  return system_;
}

void AppState::set_updater(std::shared_ptr<UpdaterState> updater) {
  std::lock_guard lk(mu_);
  if (!updater_) updater_ = std::move(updater);
}

std::shared_ptr<UpdaterState> AppState::updater() const {
  std::lock_guard lk(mu_);
  return updater_;
}

void AppState::set_support(std::shared_ptr<SupportState> support) {
  std::lock_guard lk(mu_);
  if (!support_) support_ = std::move(support);
}

std::shared_ptr<SupportState> AppState::support() const {
  std::lock_guard lk(mu_);
  return support_;
}

// Replaces the earlier value, unlike the setters above that keep the first.
void AppState::set_install_folder(std::optional<std::string> folder) {
  std::lock_guard lk(mu_);
  install_folder_ = std::move(folder);
}

std::optional<std::string> AppState::install_folder() const {
  std::lock_guard lk(mu_);
  return install_folder_;
}

void AppState::set_on_session_bus(bool on) {
  std::lock_guard lk(mu_);
  on_session_bus_ = on;
}

bool AppState::on_session_bus() const {
  std::lock_guard lk(mu_);
  return on_session_bus_;
}

// The general pool is borrowed and must outlive this object. The picture pool is owned and has its
// own thread limit, so work queued there cannot use up the general pool's threads.
AppState::AppState(BlockingPool& pool)
    : pool_(pool), picture_pool_(std::make_unique<BlockingPool>(kPictureThreads)) {}

// Destroying picture_pool_ runs what it still has queued and waits for its threads, so this can
// block.
AppState::~AppState() = default;

// Takes no lock and no ownership: call it before other threads use the state, and keep both
// objects alive as long as the state may use them.
void AppState::set_platform(ShellPlatform* platform, OpenTarget* open_target) {
  platform_ = platform;
  open_target_ = open_target;
}

std::span<const CommandInfo> command_table() { return commands(); }

// The pointer goes into the static table, so callers may keep it; null means the name is unknown.
const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

CoreError ipc_error(std::string message) { return {ErrorCode::ipc, std::move(message)}; }

json command_error_json(const CoreError& e) {
  json j = json::object();
  j["code"] = error_code_name(e.code);
  j["message"] = e.message;
  return j;
}

// Runs `work` on the pool and answers from that pool thread, or from the calling thread when the
// task is refused. `work` should report failure through its Expected result, since nothing here
// catches an exception.
void answer_on_pool(AppState& state, std::unique_ptr<CommandCall> call,
                    std::function<Expected<json>(uint64_t task_id)> work) {
  // std::function needs a copyable callable, which a captured unique_ptr would prevent. Sharing
  // the call also keeps it at hand for the rejection below when submit() refuses the task.
  std::shared_ptr<CommandCall> shared(std::move(call));
  bool queued = state.pool().submit([shared, work = std::move(work)](uint64_t id) mutable {
    auto outcome = work(id);
    work = nullptr;  // what the work holds is released before the answer
    if (outcome.ok())
      shared->reply->resolve(to_json_text(*outcome));
    else
      shared->reply->reject(std::move(outcome).error());
  });
  // When no pool thread can run it, answer rather than leave the call hanging.
  if (!queued)
    shared->reply->reject({ErrorCode::internal, "the blocking pool could not take the task"});
}

std::string to_json_text(const json& value) {
  // Invalid UTF-8 inside a value is replaced rather than failing the whole reply.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Copies the arguments and leaves the payload as it was. A payload that is not an object, or has
// no "args", gives null and no error: {"args":[1]} gives [1], {} gives null.
json take_args(const json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("args");
  return it == payload.end() ? json(nullptr) : *it;
}

// Turns an exception from the core into an internal error that names the pool's task number. A
// throw of "bad input" in task 7 reads: task 7 panicked with message "bad input".
Expected<json> run_core_method(const CoreHandle& core, std::string_view op, json args,
                               uint64_t task_id) {
  try {
    return core.dispatch(op, std::move(args));
  } catch (const std::exception& e) {
    return CoreError{ErrorCode::internal, "task " + std::to_string(task_id) + " panicked with message " +
                                     quoted(e.what())};
  } catch (...) {
    return CoreError{ErrorCode::internal, "task " + std::to_string(task_id) + " panicked"};
  }
}

// True means the call was handed on and will be answered elsewhere, so the caller must not use it
// again. False means the name is unknown; the call is untouched and still the caller's to answer.
bool dispatch_command(AppState& state, std::unique_ptr<CommandCall>& call) {
  const CommandInfo* cmd = find_command(call->name);
  if (!cmd) return false;
  if (!cmd->core_op.empty()) {
    run_core_command(state, std::move(call), *cmd);
    return true;
  }
  if (is_shell_command(cmd->name)) {
    run_shell_command(state, *cmd, std::move(call));
    return true;
  }
  // Takes whatever the two checks above did not claim, so a new table entry that is neither a core
  // nor a shell command must be known to the update code.
  run_update_command(state, *cmd, std::move(call));
  return true;
}

}  // namespace qm::app
