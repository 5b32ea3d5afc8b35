#include "setup.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "commands/core_handle.h"
#include "desktop/desktop_shell.h"
#include "lib/signal_pipe.h"
#include "lib/startup.h"
#include "quillmark/core.h"
#include "quillmark/engines.h"
#include "support/support_state.h"
#include "system/event_sink.h"

namespace qm::app {

Status setup(DesktopShell& shell, AppState& state, const AppFolders& folders,
             bool fake_engines, std::shared_ptr<SupportState> support) {
  CoreSetup cs;
  cs.data_folder = folders.data;
  cs.cache_folder = folders.cache;
  cs.locator = engine_locator_new();
  // Core events drive the run tracking, then go to the page under their wire names.
  cs.sink = emit_core_event(state.system(), [&shell](std::string_view name,
                                                     const nlohmann::json& payload) {
    shell.emit(name, payload);
  });
  // The engines join as each of them is built; an absent one is not registered. Window tests
  // may ask for the test engines, and only together with --automation.
  cs.engines = fake_engines ? make_fake_engines()
                            : make_engines(std::filesystem::path(folders.cache) / "scratch");
  QM_ASSIGN_OR_RETURN(SharedCore core, core_new(std::move(cs)));

  int days = retention_from_file(settings_file(folders));
  try {
    std::thread([core, days] {
      (void)dispatch(core, "housekeeping", nlohmann::json{{"days", days}});
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }

  state.set_core(core_handle(core));
  install_termination_signals([&shell] { shell.request_exit(0); });
  if (support) {
    record_first_seen(*support);
    state.set_support(std::move(support));
  }
  return {};
}

}  // namespace qm::app
