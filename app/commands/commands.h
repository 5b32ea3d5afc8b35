// The IPC command dispatcher: finds the host of a command by its name and owns the wire rules
// the commands share. GTK-free; the desktop layer hands it calls and carries the replies back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/shell_platform.h"
#include "open/open_queue.h"
#include "quillmark/error.h"
#include "quillmark/pictures.h"
#include "system/system.h"
#include "updater/relaunch.h"

namespace qm {
struct OperationName;
}  // namespace qm

namespace qm::app {

class BlockingPool;
struct PictureAddress;
struct SupportState;
struct UpdaterState;

// One-shot answer channel of a call. Either method may be called from any thread; the
// implementation takes the answer to the main thread itself.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json_text) = 0;  // compact JSON text, "null" for none
  virtual void reject(CoreError error) = 0;  // crosses the bridge as {"code","message"}
};

struct CommandCall {
  std::string name;
  // The argument object; absent when the page sent raw bytes instead of JSON.
  std::optional<nlohmann::json> payload;
  std::unique_ptr<Reply> reply;
};

// The core as the commands reach it: one blocking entry point by operation name.
struct CoreHandle {
  std::function<Expected<nlohmann::json>(std::string_view op, nlohmann::json args)> dispatch;
  // The same, answering the reply's JSON text; when unset, dispatch's value is dumped.
  std::function<Expected<std::string>(std::string_view op, nlohmann::json args)> dispatch_text;
  // At exit: cancels the jobs, kills the external programs, resets the picture side and waits
  // briefly for the queue.
  std::function<void()> exit_work;
  // Whether a path is a listed item's path or a stored output path (exact text).
  std::function<bool(std::string_view path)> is_item_path;
  // Creates the backups folder through the allowed-folders check; answers its path.
  std::function<Expected<std::string>()> ensure_backups_folder;
  // Makes the picture of one "qm" address; blocks (run on the blocking pool).
  std::function<PictureOutcome(const PictureAddress&)> picture;
  // Blocks until the job queue is idle or 5 s have passed; answers whether it became idle.
  std::function<bool()> wait_idle;
};

// Managed state shared by the commands.
class AppState {
 public:
  explicit AppState(BlockingPool& pool);
  ~AppState();

  // Registers the core once; a second handle is released instead.
  void set_core(std::shared_ptr<CoreHandle> core);
  std::shared_ptr<CoreHandle> core() const;
  // The core is being made off the main thread: until set_core or core_failed, core commands
  // wait for it on the blocking pool instead of failing.
  void expect_core();
  void core_failed();
  bool core_pending() const;
  // Blocks while the core is pending; answers it, or null when there is none.
  std::shared_ptr<CoreHandle> wait_core() const;
  BlockingPool& pool() { return pool_; }
  // The picture scheme's own pool, bounded (kPictureThreads).
  BlockingPool& picture_pool() { return *picture_pool_; }

  // Registered at start-up, before any call can arrive; the platform objects outlive the state.
  void set_system(std::shared_ptr<System> system);
  std::shared_ptr<System> system() const;
  void set_platform(ShellPlatform* platform, OpenTarget* open_target);
  ShellPlatform* platform() const { return platform_; }
  OpenTarget* open_target() const { return open_target_; }
  OpenQueue& open_queue() { return open_queue_; }

  // The updater's state, registered at start-up; the support prompt's, registered by the setup
  // hook (a second one is released instead).
  void set_updater(std::shared_ptr<UpdaterState> updater);
  std::shared_ptr<UpdaterState> updater() const;
  void set_support(std::shared_ptr<SupportState> support);
  std::shared_ptr<SupportState> support() const;

  // Start-up facts the relaunch reads: the install folder and whether the application holds
  // its name on a session bus.
  void set_install_folder(std::optional<std::string> folder);
  std::optional<std::string> install_folder() const;
  void set_on_session_bus(bool on);
  bool on_session_bus() const;
  NameLossSignal& name_loss() { return name_loss_; }

  // The bound of each external-program run of the tool report (a long probe's, as in core).
  std::chrono::milliseconds tool_run_bound{60'000};

 private:
  BlockingPool& pool_;
  std::unique_ptr<BlockingPool> picture_pool_;
  mutable std::mutex mu_;
  mutable std::condition_variable core_cv_;
  bool core_pending_ = false;
  std::shared_ptr<CoreHandle> core_;
  std::shared_ptr<System> system_;
  ShellPlatform* platform_ = nullptr;
  OpenTarget* open_target_ = nullptr;
  OpenQueue open_queue_;
  std::shared_ptr<UpdaterState> updater_;
  std::shared_ptr<SupportState> support_;
  std::optional<std::string> install_folder_;
  bool on_session_bus_ = false;
  NameLossSignal name_loss_;
};

// The core operation a command forwards to, from the core's own table (exact, case-sensitive
// match of the command name); null for any other name.
const OperationName* find_core_command(std::string_view name);

// Looks the name up in the shell's, the updater's and the core's tables, in that order, and hands
// the call to the one that holds it. Answers false, without touching the call, for a name none
// holds; the caller then rejects it with `unknown_command_text`. True when the call was or will
// be answered.
bool dispatch_command(AppState& state, std::unique_ptr<CommandCall>& call);

std::string unknown_command_text(std::string_view name);

// Wire forms.
// A failure of the shell itself (the command or its request could not be handled): code "ipc".
CoreError ipc_error(std::string message);
nlohmann::json command_error_json(const CoreError& e);
std::string to_json_text(const nlohmann::json& value);

// The value under "args": absent (null) for a missing key, a null, or a non-object payload.
nlohmann::json take_args(const nlohmann::json& payload);

// Runs `work` on the blocking pool and answers the call with its value (as JSON text) or its
// error; when the pool cannot take the task, the call is answered "internal" at once.
void answer_on_pool(AppState& state, std::unique_ptr<CommandCall> call,
                    std::function<Expected<nlohmann::json>(uint64_t task_id)> work);
// The same, with `work` answering the value's JSON text.
void answer_text_on_pool(AppState& state, std::unique_ptr<CommandCall> call,
                         std::function<Expected<std::string>(uint64_t task_id)> work);

// The blocking part of a core command: dispatch with `args` (null when absent), an exception
// turned into "internal" with the pool task's id.
Expected<nlohmann::json> run_core_method(const CoreHandle& core, std::string_view op,
                                         nlohmann::json args, uint64_t task_id);
// The same, answering the reply's JSON text.
Expected<std::string> run_core_method_text(const CoreHandle& core, std::string_view op,
                                           nlohmann::json args, uint64_t task_id);

}  // namespace qm::app
