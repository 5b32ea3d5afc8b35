/*
 * Maps command names to the relaunch, updater and support functions. run_update_command passes the
 * work to answer_on_pool, and answer then picks the function and returns its result or an error.
 * The updater and support objects are looked up in AppState at each call, so a command that
 * arrives before they exist gets an error naming that command.
 */
#include "updater/update_commands.h"

#include "lib/blocking_pool.h"
#include "support/support_state.h"
#include "updater/relaunch.h"
#include "updater/updater_state.h"

namespace qm::app {

using nlohmann::json;

namespace {

// answer picks by prefix and ends each group with an untested default, so a name added here
// without its own branch would run update_install or support_open.
constexpr std::string_view kNames[] = {"update_status",  "update_check",    "update_install",
                                       "app_relaunch",   "support_status",  "support_dismiss",
                                       "support_open"};

CoreError missing_state(std::string_view command) {
  return ipc_error("command " + std::string(command) +
                   " needs the managed state `state`, which is not available yet");
}

Expected<json> answer(AppState& state, std::string_view name) {
  if (name == "app_relaunch") {
    RelaunchHooks hooks;
    hooks.install_folder = state.install_folder();
    if (auto core = state.core(); core && core->wait_idle) hooks.wait_idle = core->wait_idle;
    hooks.on_session_bus = state.on_session_bus();
    hooks.name_loss = &state.name_loss();
    if (ShellPlatform* platform = state.platform())
      hooks.request_exit = [platform](int code) { platform->request_exit(code); };
    return app_relaunch(hooks);
  }
  if (name.starts_with("update_")) {
    auto updater = state.updater();
    if (!updater) return missing_state(name);
    if (name == "update_status") return update_status(*updater);
    if (name == "update_check") return update_check(*updater);
    return update_install(*updater);
  }
  auto support = state.support();
  if (!support) return missing_state(name);
  if (name == "support_status") return support_status(*support);
  if (name == "support_dismiss") return support_dismiss(*support);
  return support_open(*support);
}

}  // namespace

bool is_update_command(std::string_view name) {
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

void run_update_command(AppState& state, const CommandInfo& cmd,
                        std::unique_ptr<CommandCall> call) {
  const std::string_view name = cmd.name;
  // `state` is held by reference and the name as a view, so both must stay alive until the pool
  // has run the job.
  answer_on_pool(state, std::move(call), [&state, name](uint64_t) { return answer(state, name); });
}

}  // namespace qm::app
