/*
 * Takes a command call from its name to its answer, and holds the state the commands share.
 * dispatch_command picks the table; update and core commands then pass through
 * answer_text_on_pool, which runs the work on a pool thread and sends JSON text or an error to the
 * call's Reply. AppState hands out copies of its shared pointers under one mutex, so a caller's
 * object stays alive after the lock is gone. A condition variable on that mutex lets core commands
 * wait while the core is still being made.
 */
#include "commands/commands.h"

#include <exception>
#include <utility>

#include "quillmark/core.h"

#include "commands/shell_commands.h"
#include "commands/update_commands.h"
#include "lib/blocking_pool.h"
#include "pictures/picture_request.h"
#include "support/support_state.h"
#include "updater/updater_state.h"

namespace qm::app {

using nlohmann::json;

namespace {

// Escapes a text as a JSON string literal's content, for the panic message.
std::string quoted(std::string_view s) { return json(std::string(s)).dump(); }

// Used both for the refusal at once and for a wait that ended without a core, so the page sees the
// same text either way.
std::string missing_core_text(std::string_view name) {
  return "command " + std::string(name) + " needs the managed state `core`, which is not available yet";
}

// The queued tasks keep references to the state and to the table entry rather than copies, so both
// must outlive the task.
void run_core_command(AppState& state, std::unique_ptr<CommandCall> call, const OperationName& cmd) {
  // The core is looked up before `args` is read.
  auto core = state.core();
  if (!core && !state.core_pending()) {
    call->reply->reject(ipc_error(missing_core_text(cmd.command)));
    return;
  }
  // Only a call without any JSON payload is refused here. A payload of {} passes, and the
  // operation then receives null as its arguments.
  if (!call->payload) {
    call->reply->reject(ipc_error("command " + std::string(cmd.command) +
                                  " expected a JSON value for the key `args`"));
    return;
  }
  json args = take_args(*call->payload);
  if (!core) {
    // Made while the page loads: the command waits for it on the pool.
    answer_text_on_pool(
        state, std::move(call),
        [&state, &cmd, args = std::move(args)](uint64_t id) mutable -> Expected<std::string> {
          // Holds this pool thread until set_core or core_failed clears the pending flag; null
          // means the core could not be made.
          auto made = state.wait_core();
          if (!made) return ipc_error(missing_core_text(cmd.command));
          return run_core_method_text(*made, cmd.name, std::move(args), id);
        });
    return;
  }
  // The captured handle keeps the core alive while the operation runs, whatever happens to the
  // state's own reference.
  answer_text_on_pool(state, std::move(call),
                      [core, &cmd, args = std::move(args)](uint64_t id) mutable {
                        auto outcome = run_core_method_text(*core, cmd.name, std::move(args), id);
                        core.reset();  // the task's reference ends with the operation
                        return outcome;
                      });
}

}  // namespace

// The first handle wins, but the pending flag is cleared in either case. The waiters are woken
// after the lock is released, so they can take the mutex straight away. A refused handle is
// destroyed with the parameter, after the lock is gone, so its destructor never runs under mu_.
void AppState::set_core(std::shared_ptr<CoreHandle> core) {
  {
    std::lock_guard lk(mu_);
    if (!core_) core_ = std::move(core);
    core_pending_ = false;
  }
  core_cv_.notify_all();
}

void AppState::expect_core() {
  std::lock_guard lk(mu_);
  // With a core already registered the flag stays false; otherwise wait_core would block with
  // nothing left to wake it.
  if (!core_) core_pending_ = true;
}

// Leaves core_ as it is. Waiters wake, normally find it null, and reject their commands instead of
// hanging.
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

std::shared_ptr<CoreHandle> AppState::wait_core() const {
  std::unique_lock lk(mu_);
  // The predicate covers spurious wake-ups, and returns at once when no core is expected.
  core_cv_.wait(lk, [&] { return !core_pending_; });
  return core_;
}

std::shared_ptr<CoreHandle> AppState::core() const {
  std::lock_guard lk(mu_);
  return core_;
}

// Later calls have no effect: the first System stays for the life of the state. The updater and
// the support state are registered by the same rule.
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

// Unlike the registrations above, a later call replaces the earlier value, and an empty optional
// clears it.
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

// The general pool is only referenced and must outlive the state, while the picture pool is owned
// here.
AppState::AppState(BlockingPool& pool)
    : pool_(pool), picture_pool_(std::make_unique<BlockingPool>(kPictureThreads)) {}

// Defined here because the header only forward-declares BlockingPool, and unique_ptr needs the
// complete type to delete it.
AppState::~AppState() = default;

// Neither pointer is owned, and both are written and read without mu_. That holds only while they
// are set before another thread can use the state.
void AppState::set_platform(ShellPlatform* platform, OpenTarget* open_target) {
  platform_ = platform;
  open_target_ = open_target;
}

// The answer points into the core's table, and queued tasks go on using it after this returns.
const OperationName* find_core_command(std::string_view name) {
  for (const OperationName& op : operation_names())
    if (op.command == name) return &op;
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

void answer_on_pool(AppState& state, std::unique_ptr<CommandCall> call,
                    std::function<Expected<json>(uint64_t task_id)> work) {
  // The value is turned into text inside the task, so a large reply is serialized on the pool
  // thread and not on the caller's.
  answer_text_on_pool(state, std::move(call),
                      [work = std::move(work)](uint64_t id) mutable -> Expected<std::string> {
                        auto outcome = work(id);
                        work = nullptr;  // what the work holds is released before the answer
                        if (!outcome.ok()) return std::move(outcome).error();
                        return to_json_text(*outcome);
                      });
}

void answer_text_on_pool(AppState& state, std::unique_ptr<CommandCall> call,
                         std::function<Expected<std::string>(uint64_t task_id)> work) {
  // Shared because both sides may need the reply: the task to answer when it runs, and this
  // function when the pool refuses the task.
  std::shared_ptr<CommandCall> shared(std::move(call));
  bool queued = state.pool().submit([shared, work = std::move(work)](uint64_t id) mutable {
    auto outcome = work(id);
    work = nullptr;  // what the work holds is released before the answer
    if (outcome.ok())
      shared->reply->resolve(std::move(outcome).value());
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

json take_args(const json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("args");
  return it == payload.end() ? json(nullptr) : *it;
}

namespace {

// `call()`, with an exception turned into "internal" naming the pool task.
template <typename T, typename F>
Expected<T> guard_panic(uint64_t task_id, F&& call) {
  // The exception becomes an ordinary error value, so the pool task still reaches its reply. If
  // task 7 throws a std::exception with the text boom, the message is: task 7 panicked with
  // message "boom", where the quotation marks come from quoted().
  try {
    return call();
  } catch (const std::exception& e) {
    return CoreError{ErrorCode::internal, "task " + std::to_string(task_id) + " panicked with message " +
                                     quoted(e.what())};
  } catch (...) {
    // Reached for thrown objects that do not derive from std::exception and so carry no text to
    // report.
    return CoreError{ErrorCode::internal, "task " + std::to_string(task_id) + " panicked"};
  }
}

}  // namespace

Expected<json> run_core_method(const CoreHandle& core, std::string_view op, json args,
                               uint64_t task_id) {
  return guard_panic<json>(task_id, [&] { return core.dispatch(op, std::move(args)); });
}

Expected<std::string> run_core_method_text(const CoreHandle& core, std::string_view op, json args,
                                           uint64_t task_id) {
  // Both routes go through guard_panic, so an exception in the core is reported in the same form
  // with or without dispatch_text.
  if (!core.dispatch_text) {
    auto outcome = run_core_method(core, op, std::move(args), task_id);
    if (!outcome.ok()) return std::move(outcome).error();
    return to_json_text(*outcome);
  }
  return guard_panic<std::string>(task_id,
                                  [&] { return core.dispatch_text(op, std::move(args)); });
}

// The call is taken by reference and moved from only after a match, so on false the caller still
// owns it and its reply. A name present in two tables goes to the first one searched.
bool dispatch_command(AppState& state, std::unique_ptr<CommandCall>& call) {
  if (const ShellCommand* cmd = find_shell_command(call->name)) {
    // Runs on the calling thread, and the entry's mode is not consulted here: the function itself
    // decides whether to queue work.
    cmd->run(state, std::move(call));
    return true;
  }
  if (const UpdateCommand* cmd = find_update_command(call->name)) {
    answer_on_pool(state, std::move(call),
                   [&state, cmd](uint64_t) { return cmd->answer(state, cmd->name); });
    return true;
  }
  if (const OperationName* op = find_core_command(call->name)) {
    run_core_command(state, std::move(call), *op);
    return true;
  }
  return false;
}

}  // namespace qm::app
