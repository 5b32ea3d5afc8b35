#include "commands/update_commands.h"

#include "support/support_state.h"
#include "updater/relaunch.h"
#include "updater/updater_state.h"

namespace qm::app {

using nlohmann::json;

namespace {

CoreError missing_state(std::string_view command) {
  return ipc_error("command " + std::string(command) +
                   " needs the managed state `state`, which is not available yet");
}

Expected<json> relaunch(AppState& state, std::string_view) {
  RelaunchHooks hooks;
  hooks.install_folder = state.install_folder();
  if (auto core = state.core(); core && core->wait_idle) hooks.wait_idle = core->wait_idle;
  hooks.on_session_bus = state.on_session_bus();
  hooks.name_loss = &state.name_loss();
  if (ShellPlatform* platform = state.platform())
    hooks.request_exit = [platform](int code) { platform->request_exit(code); };
  return app_relaunch(hooks);
}

// Runs `fn` on the updater's state, or answers that there is none yet.
template <auto fn>
Expected<json> on_updater(AppState& state, std::string_view name) {
  auto updater = state.updater();
  if (!updater) return missing_state(name);
  return fn(*updater);
}

// Runs `fn` on the support prompt's state, or answers that there is none yet.
template <auto fn>
Expected<json> on_support(AppState& state, std::string_view name) {
  auto support = state.support();
  if (!support) return missing_state(name);
  return fn(*support);
}

constexpr UpdateCommand kUpdateCommands[] = {
    {"update_status", on_updater<update_status>},
    {"update_check", on_updater<update_check>},
    {"update_install", on_updater<update_install>},
    {"app_relaunch", relaunch},
    // Today's date is the default argument of these two.
    {"support_status", on_support<[](SupportState& s) { return support_status(s); }>},
    {"support_dismiss", on_support<[](SupportState& s) { return support_dismiss(s); }>},
    {"support_open", on_support<support_open>},
};

}  // namespace

std::span<const UpdateCommand> update_commands() { return kUpdateCommands; }

const UpdateCommand* find_update_command(std::string_view name) {
  for (const UpdateCommand& c : kUpdateCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace qm::app
