#include "setup.h"

#include <system_error>
#include <thread>

#include "lib/signal_pipe.h"
#include "lib/startup.h"
#include "engine/image/image_engine.h"
#include "engine/video/media_engines.h"
#include "platform/desktop_shell.h"
#include "quillmark/core.h"
#include "test_engines/test_engines.h"
#include "tools/engine_locator.h"

namespace qm::app {

namespace {

// Core events go to the page under their wire names, in emit order.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(DesktopShell& shell) : shell_(shell) {}
  void emit(CoreEvent event) override { shell_.emit(event_name(event), event_payload(event)); }

 private:
  DesktopShell& shell_;
};

}  // namespace

Expected<SetupResult> setup(DesktopShell& shell, AppState& state, const AppFolders& folders,
                            int argc, char** argv) {
  CoreSetup cs;
  cs.data_folder = folders.data;
  cs.cache_folder = folders.cache;
  cs.locator = engine_locator_new();
  cs.sink = std::make_shared<ShellEventSink>(shell);
  // The engines join as each of them is built; an absent one is not registered. Window tests
  // may ask for the test engines, and only together with --automation.
  if (has_flag(argc, argv, "--automation") && has_flag(argc, argv, "--fake-engines")) {
    test_engines::EngineFlags flags;
    flags.fake = true;
    cs.engines = test_engines::make_engines(flags);
  } else {
    cs.engines.audio = std::make_shared<media::AudioEngine>();
    cs.engines.image = make_image_engine();
  }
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

  auto handle = std::make_shared<CoreHandle>();
  handle->dispatch = [core](std::string_view op, nlohmann::json args) {
    return dispatch(core, op, std::move(args));
  };
  handle->exit_work = [core] { core_exit_work(*core); };
  state.set_core(std::move(handle));

  SetupResult result;
  result.pending_paths = absolute_path_args(argc, argv);

  install_termination_signals([&shell] { shell.request_exit(0); });
  return result;
}

}  // namespace qm::app
